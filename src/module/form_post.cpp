// Form POSTs: the fields in their order, the module's `requests` read at each request.
#include "module/form_post.hpp"

namespace base {
namespace {
const Name post{"post"}, stream{"stream"};
}

Object form_fields(std::initializer_list<FormField> fields) {
    Object form = cpy::new_dict();
    for (const FormField& field : fields) cpy::set_item(form, field.name, field.value);
    return form;
}

Object post_form(const Namespace& m, const Object& url, const Object& form) {
    return m.get(global::requests).attr(post)(url, form);
}

Object post_form(const Namespace& m, const Object& url, std::initializer_list<FormField> fields) {
    return post_form(m, url, form_fields(fields));
}

Object post_form_streamed(const Namespace& m, const Object& url, const Object& form) {
    return cpy::call_with_keywords(m.get(global::requests).attr(post), {url, form},
                                   {{stream, Object::boolean(true)}});
}

}  // namespace base
