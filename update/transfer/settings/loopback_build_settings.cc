/*
 * Keeps the service host and default CA bundle in statics that start at the build-time values and
 * can be replaced at run time.
 */
#include "transfer/settings/loopback_build_settings.h"

#include "transfer/build_settings.h"

namespace {

std::string& Host() {
  static std::string host = UPDATE_SERVICE_HOST;
  return host;
}

std::string& CaBundle() {
  static std::string ca = UPDATE_CA_BUNDLE;
  return ca;
}

}  // namespace

// The returned pointer may be invalidated when set_loopback_build_settings later replaces the
// string.
const char* update_service_host() { return Host().c_str(); }

const char* default_ca_bundle() { return CaBundle().c_str(); }

void set_loopback_build_settings(const std::string& host, const std::string& ca_bundle) {
  Host() = host;
  CaBundle() = ca_bundle;
}

const char* loopback_service_lock_path() { return ZARN_LOOPBACK_LOCK; }
