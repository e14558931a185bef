// The classes Sorvane and Sorvane2: plain classes made by `type` from the methods, in their order.
#include "module/base.hpp"

#include <string>

namespace base {
namespace {

// Collects a class namespace as the class statement would: __module__, __qualname__, then the methods.
class ClassBuilder {
public:
    ClassBuilder(const Namespace& m, const char* name) : m_(m), name_(name), namespace_(cpy::new_dict()) {
        static const Name module{"__module__"}, qualname{"__qualname__"}, module_name{"__name__"};
        cpy::set_item(namespace_, module, m.get(module_name));
        cpy::set_item(namespace_, qualname, Object::text(name));
    }

    // A method stored under `key`; a private method's key is its mangled name.
    template <auto Body>
    ClassBuilder& method(const char* key, const char* method_name, std::initializer_list<const char*> parameters,
                         Object defaults = Object()) {
        const std::string qualname = name_ + "." + method_name;
        cpy::set_item(namespace_, Object::text(key),
                      cpy::function<Body>(m_, {method_name, qualname.c_str(), parameters}, std::move(defaults)));
        return *this;
    }

    Object build() const { return cpy::make_class(Object::text(name_.c_str()), namespace_); }

private:
    const Namespace& m_;
    std::string name_;
    Object namespace_;
};

}  // namespace

void bind_classes(const Namespace& m) {
    ClassBuilder sorvane(m, "Sorvane");
    m.set(global::Sorvane, sorvane.build());

    ClassBuilder sorvane2(m, "Sorvane2");
    m.set(global::Sorvane2, sorvane2.build());
}

}  // namespace base
