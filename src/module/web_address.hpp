// Web addresses of the service's HTTPS servers.
#pragma once
#include "module/base.hpp"

namespace base {

// "https://" + the server global's current value + path.
Object web_address(const Namespace& m, const Name& server, const Object& path);

// "https://" + server + prefix + product type + ".php". A text product type goes in as one
// percent-encoded path segment, so no caller's text can change which path or query is asked
// for; anything else fails as joining it to a text does.
Object web_address(const Namespace& m, const Name& server, const Object& prefix, const Object& product_type);

}  // namespace base
