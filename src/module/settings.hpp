// Settings of the module: the default hosts of the service's servers.
#pragma once

namespace base::settings {

// Serves the login, recovery and basic-data servers when a login names none (port 443).
inline constexpr const char* default_login_host = "localhost";
// Serves the message-queue server when a login names none (port 5672).
inline constexpr const char* default_query_host = "localhost";

}  // namespace base::settings
