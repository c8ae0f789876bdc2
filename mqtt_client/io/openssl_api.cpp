#include "io/openssl_api.h"

#include <dlfcn.h>
#include <mutex>

namespace mqtt {

namespace {

template <class Function>
bool resolve(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

bool load(OpenSsl& api)
{
    // The soname pins the ABI the header describes. Never closed: OpenSSL
    // keeps global state and an exit handler inside the libraries.
    void* library = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    void* ssl = library ? ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!ssl)
        return false;
    bool ok = true;
#define MQ_OPENSSL_RESOLVE(name) ok = resolve(library, #name, api.name) && ok;
    MQ_LIBCRYPTO_FUNCTIONS(MQ_OPENSSL_RESOLVE)
    library = ssl;
    MQ_LIBSSL_FUNCTIONS(MQ_OPENSSL_RESOLVE)
#undef MQ_OPENSSL_RESOLVE
    return ok;
}

}  // namespace

const OpenSsl* openssl()
{
    static std::once_flag once;
    static OpenSsl api;
    static bool loaded = false;
    std::call_once(once, [] { loaded = load(api); });
    return loaded ? &api : nullptr;
}

}  // namespace mqtt
