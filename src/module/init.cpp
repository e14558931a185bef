// PyInit_base and the module body: imports, the login state, the module functions, the classes.
#include "module/base.hpp"
#include "module/settings.hpp"
#include "streaming/hand_over.hpp"
#include "streaming/producer_count.hpp"

#include <cstring>
#include <string>

namespace base {
namespace {

bool body_started = false;         // set first thing in the body, never cleared

// The module's full name: the package context when the interpreter imports us as a submodule.
std::string full_name() {
#if PY_VERSION_HEX < 0x030C0000
    if (_Py_PackageContext != nullptr) return _Py_PackageContext;
#endif
    return "base";
}

// The interpreter's __import__, looked up among the module's builtins as an import statement does.
Object import(const Namespace& m, const char* name, const Object& fromlist) {
    static const Name dunder_import{"__import__"};
    Object importer = m.find_builtin(dunder_import);
    if (!importer) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
        throw cpy::PythonError{};
    }
    return importer(cpy::text(name), m.dict(), Object::none(), fromlist, Object::integer(0));
}

// `import name`
void import_module(const Namespace& m, const char* name) {
    m.set(cpy::text(name), import(m, name, Object::none()));
}

// `from package import name as binding`, with the import statement's fallback to sys.modules and its error.
void import_from(const Namespace& m, const char* package, const char* name, const char* binding) {
    Object fromlist = cpy::tuple(cpy::text(name));
    Object source = import(m, package, fromlist);
    PyObject* value = PyObject_GetAttrString(source.get(), name);
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        std::string qualified = std::string(package) + "." + name;
        value = PyDict_GetItemString(PyImport_GetModuleDict(), qualified.c_str());
        Py_XINCREF(value);
        if (value == nullptr)
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, package);
    }
    m.set(cpy::text(binding), Object::steal(value));
}

// `from package import *`: the names of __all__, else every public name.
void import_star(const Namespace& m, const char* package) {
    static const Name all{"__all__"};
    static const Name dict{"__dict__"};
    Object source = import(m, package, cpy::tuple(cpy::text("*")));
    Object names;
    if (PyObject_HasAttr(source.get(), all.get())) {
        names = source.attr(all);
    } else {
        names = cpy::new_list();
        Object keys = Object::steal(PyDict_Keys(source.attr(dict).get()));
        cpy::Iterator it(keys);
        while (Object key = it.next())
            if (PyUnicode_Check(key.get()) && PyUnicode_READ_CHAR(key.get(), 0) != '_') cpy::append(names, key);
    }
    cpy::Iterator it(names);
    while (Object name = it.next()) m.set(name, Object::steal(PyObject_GetAttr(source.get(), name.get())));
}

Object address(const char* host, const char* port) { return cpy::text((std::string(host) + ":" + port).c_str()); }

void run_body(const Object& module, const std::string& name) {
    body_started = true;
    Namespace m(Object::from_borrowed(PyModule_GetDict(module.get())));

    static const Name package{"__package__"}, builtins{"__builtins__"};
    auto dot = name.rfind('.');
    m.set(package, cpy::text(dot == std::string::npos ? "" : name.substr(0, dot).c_str()));
    if (!PyDict_Contains(m.dict().get(), builtins.get()))
        m.set(builtins, Object::from_borrowed(PyImport_AddModule("builtins")));

    import_module(m, "_thread");
    import_module(m, "threading");
    import_module(m, "time");
    import_module(m, "datetime");
    import_module(m, "sys");
    import_module(m, "ssl");
    import_module(m, "requests");
    import_from(m, "queue", "Queue", "Queue");
    import_module(m, "json");
    import_module(m, "os");
    import_star(m, "ctypes");
    import_from(m, "Sorvane", "account", "ac");
    import_from(m, "Sorvane", "channel", "channel");

    m.set(global::ip, text::empty);
    m.set(global::ip_rec, text::empty);
    m.set(global::ip_bas, text::empty);
    m.set(global::ip_login_, text::empty);
    m.set(global::login, Object::none());
    m.set(global::global_user, text::empty);
    m.set(global::pwd, text::empty);
    m.set(global::mc_status, text::empty);
    m.set(global::account_status, Object::integer(not_logged_in_code));

    Object login_default = address(settings::default_login_host, "443");
    Object query_default = address(settings::default_query_host, "5672");
    m.set(global::Sorvane_Login,
          cpy::function<&Sorvane_Login>(
              m,
              {"Sorvane_Login", "Sorvane_Login",
               {"account", "password", "ip_login", "ip_query", "ip_recovery", "ip_basic"}},
              cpy::tuple(login_default, query_default, login_default, login_default)));
    m.set(global::IsPermission, cpy::function<&IsPermission>(m, {"IsPermission", "IsPermission", {"ptype"}}));
    m.set(global::CheckFull, cpy::function<&CheckFull>(m, {"CheckFull", "CheckFull", {"number"}}));

    streaming::prepare_hand_over();
    streaming::producers::forget_in_forked_children(m);
    bind_classes(m);
}

}  // namespace
}  // namespace base

PyMODINIT_FUNC PyInit_base(void) {
    return cpy::boundary([]() -> PyObject* {
        // The module keeps a pointer to its definition, so each call gets one of its own.
        auto* definition = new PyModuleDef{PyModuleDef_HEAD_INIT, strdup(base::full_name().c_str()), nullptr, -1,
                                           nullptr, nullptr, nullptr, nullptr, nullptr};
        base::Object module = base::Object::steal(PyModule_Create2(definition, 1013));
        // Interpreters that keep the package context to themselves give the full name here.
        const char* created_name = PyModule_GetName(module.get());
        if (created_name == nullptr) throw cpy::PythonError{};
        const std::string name = created_name;
        cpy::check_status(PyDict_SetItemString(PyImport_GetModuleDict(), name.c_str(), module.get()));
        if (!base::body_started) base::run_body(module, name);
        return module.release();
    });
}
