// Form POSTs to the service's HTTPS servers through the module's `requests`.
#pragma once
#include "module/base.hpp"

#include <initializer_list>

namespace base {

struct FormField {
    const Name& name;
    Object value;
};

// The form fields as a dict, in the order given: the order in which they are encoded.
Object form_fields(std::initializer_list<FormField> fields);

// requests.post(url, form), with `requests` as the module names it now.
Object post_form(const Namespace& m, const Object& url, const Object& form);
Object post_form(const Namespace& m, const Object& url, std::initializer_list<FormField> fields);

// requests.post(url, form, stream=True): the body is left unread for iter_content.
Object post_form_streamed(const Namespace& m, const Object& url, const Object& form);

}  // namespace base
