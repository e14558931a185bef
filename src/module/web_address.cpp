// Building the web addresses, with the product type encoded as one path segment.
#include "module/web_address.hpp"

#include <string>

namespace base {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

Object path_segment(const Object& value) {
    if (!cpy::is_text(value)) return value;
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : cpy::utf8(value)) {
        if (unreserved(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return cpy::text(encoded);
}

}  // namespace

Object web_address(const Namespace& m, const Name& server, const Object& path) {
    return cpy::concat(text::https, m.get(server), path);
}

Object web_address(const Namespace& m, const Name& server, const Object& prefix, const Object& product_type) {
    return cpy::concat(text::https, m.get(server), prefix, path_segment(product_type), text::php);
}

}  // namespace base
