/*
 * Returns the build-time service host and default CA bundle unchanged.
 */
#include "transfer/build_settings.h"

const char* update_service_host() { return UPDATE_SERVICE_HOST; }

const char* default_ca_bundle() { return UPDATE_CA_BUNDLE; }
