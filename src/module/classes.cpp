// The classes Sorvane and Sorvane2: plain classes made by `type` from the methods, in their order.
#include "cpython/classes.hpp"
#include "module/base.hpp"
#include "queries/queries.hpp"
#include "streaming/streaming.hpp"

#include <string>

namespace base {
namespace {

// Collects a class namespace as the class statement would: __module__, __qualname__, then the methods.
class ClassBuilder {
public:
    ClassBuilder(const Namespace& m, const char* name) : m_(m), name_(name), namespace_(cpy::new_dict()) {
        static const Name module{"__module__"}, qualname{"__qualname__"}, module_name{"__name__"};
        cpy::set_item(namespace_, module, m.get(module_name));
        cpy::set_item(namespace_, qualname, cpy::text(name));
    }

    // A method stored under `key`; a private method's key is its mangled name.
    template <auto Body>
    ClassBuilder& method(const char* key, const char* method_name, std::initializer_list<const char*> parameters,
                         Object defaults = Object()) {
        const std::string qualname = name_ + "." + method_name;
        cpy::set_item(namespace_, cpy::text(key),
                      cpy::function<Body>(m_, {method_name, qualname.c_str(), parameters}, std::move(defaults)));
        return *this;
    }

    Object build() const { return cpy::make_class(cpy::text(name_.c_str()), namespace_); }

private:
    const Namespace& m_;
    std::string name_;
    Object namespace_;
};

}  // namespace

void bind_classes(const Namespace& m) {
    using namespace streaming;
    using namespace queries;
    const Object test_tick_default = cpy::tuple(Object::boolean(true));

    ClassBuilder sorvane(m, "Sorvane");
    sorvane.method<&sorvane_init>("__init__", "__init__", {"self", "qkey", "ptype", "table", "test_tick"},
                                  test_tick_default)
        .method<&set_call_back_function>("set_call_back_function", "set_call_back_function", {"self", "func"})
        .method<&sorvane_start_query>("start_query", "start_query", {"self"})
        .method<&sorvane_receive>("_Sorvane__MQ_receive1", "__MQ_receive1", {"self"})
        .method<&quote_on_notify>("quote_on_notify", "quote_on_notify", {"self"})
        .method<&get_last_data>("get_last_data", "get_last_data", {"self", "ptype", "prod", "table"})
        .method<&get_history_data>("get_history_data", "get_history_data", {"self", "time_start", "time_end"})
        .method<&recover_on_notify>("recover_on_notify", "recover_on_notify", {"self", "is_recover_last"},
                                    cpy::tuple(Object::boolean(false)))
        .method<&get_permission>("_Sorvane__get_permission", "__get_permission", {"self"})
        .method<&get_date>("_Sorvane__get_date", "__get_date", {"self"})
        .method<&recover_some_days_ago>("recover_some_days_ago", "recover_some_days_ago", {"self"})
        .method<&quote_on_kbar>("quote_on_kbar", "quote_on_kbar", {"self", "number"},
                                cpy::tuple(Object::integer(0)))
        .method<&get_product>("get_product", "get_product", {"self", "ptype", "prod"})
        .method<&get_after_hour>("get_after_hour", "get_after_hour", {"self", "ptype", "prod"})
        .method<&get_OHL>("get_OHL", "get_OHL", {"self", "ptype", "prod"})
        .method<&get_list>("get_list", "get_list", {"self"})
        .method<&quote_on_OHL>("quote_on_OHL", "quote_on_OHL", {"self"})
        .method<&queue_on_taiex>("queue_on_taiex", "queue_on_taiex", {"self"})
        .method<&get_fix_price>("get_fix_price", "get_fix_price", {"self", "product"});
    m.set(global::Sorvane, sorvane.build());

    ClassBuilder sorvane2(m, "Sorvane2");
    sorvane2.method<&sorvane2_init>("__init__", "__init__", {"self", "product", "func", "test_tick"}, test_tick_default)
        .method<&set_query>("set_query", "set_query", {"self", "table"})
        .method<&sorvane2_receive>("_Sorvane2__MQ_receive1", "__MQ_receive1", {"self", "table"})
        .method<&sorvane2_start_query>("start_query", "start_query", {"self"});
    m.set(global::Sorvane2, sorvane2.build());
}

}  // namespace base
