#ifndef UPDATE_TRANSFER_BUILD_SETTINGS_H_
#define UPDATE_TRANSFER_BUILD_SETTINGS_H_

// Values fixed when the updater is built (CMake cache variables UPDATE_SERVICE_HOST and
// UPDATE_CA_BUNDLE). Each program links exactly one definition: the ordinary one, or the
// loopback one that points at a local test service (see settings/loopback_build_settings.h).

// Host name of the update service, optionally followed by ":port".
const char* update_service_host();

// Path of the CA bundle that verifies servers when a caller names none; "" means the trust store
// that the TLS library was built with (the system's).
const char* default_ca_bundle();

#endif  // UPDATE_TRANSFER_BUILD_SETTINGS_H_
