#ifndef UPDATE_TRANSFER_SETTINGS_LOOPBACK_BUILD_SETTINGS_H_
#define UPDATE_TRANSFER_SETTINGS_LOOPBACK_BUILD_SETTINGS_H_

#include <string>

// The loopback build of the settings: the update service is "127.0.0.1:<fixed port>" and the
// trust store a CA file in the build tree that the test service writes when it starts. Only test
// programs and the loopback program link it; the ordinary program has none of this.

// Points the service address and the default CA bundle elsewhere (a test's own server on a free
// port). Call it before any request; it is not synchronised with running requests.
void set_loopback_build_settings(const std::string& host, const std::string& ca_bundle);

// Lock file that test processes sharing the fixed loopback port take in turn.
const char* loopback_service_lock_path();

#endif  // UPDATE_TRANSFER_SETTINGS_LOOPBACK_BUILD_SETTINGS_H_
