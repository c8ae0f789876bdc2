#include "io/tls_context.h"

#include "mqtt_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>

namespace mqtt {

namespace {

const OpenSsl& lib()
{
    return *openssl();
}

std::optional<std::string> copy(const char* s)
{
    return s ? std::optional<std::string>(s) : std::nullopt;
}

// Answers OpenSSL's request for a key's passphrase. Without one it answers
// "none" at once: the default would prompt on the terminal, and standard
// input carries the data.
int password_callback(char* buf, int size, int, void* userdata)
{
    const auto& password = *static_cast<const std::optional<std::string>*>(userdata);
    if (!password || password->size() > static_cast<size_t>(size))
        return 0;
    std::memcpy(buf, password->data(), password->size());
    return static_cast<int>(password->size());
}

std::string error_text(int error)
{
    char buf[128];
    return strerror_r(error, buf, sizeof buf);
}

// Records why in *why when asked; always false, for a caller's return.
bool refuse(std::string* why, std::string text)
{
    if (why)
        *why = std::move(text);
    return false;
}

// Reads the whole file (PEM files are small); false with why set when it
// cannot be read.
bool read_file(const std::string& path, const char* what, std::string& contents, std::string* why)
{
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return refuse(why, std::string("cannot read ") + what + " " + path + ": " + error_text(errno));
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        contents.append(buf, n);
    int error = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (error)
        return refuse(why, std::string("cannot read ") + what + " " + path + ": " + error_text(error));
    return true;
}

bool readable(const std::string& path, const char* what, std::string* why)
{
    std::string ignored;
    return read_file(path, what, ignored, why);
}

bool load_trust(SSL_CTX* ctx, const TlsSettings& s, std::string* why)
{
    if (!s.trust_store && !s.ca_path) {
        return lib().SSL_CTX_set_default_verify_paths(ctx) == 1 ||
               refuse(why, "cannot load the system's trust store");
    }
    if (s.trust_store && !readable(*s.trust_store, "CA file", why))
        return false;
    if (s.ca_path) {
        DIR* dir = ::opendir(s.ca_path->c_str());
        if (!dir)
            return refuse(why, "cannot read CA directory " + *s.ca_path + ": " + error_text(errno));
        ::closedir(dir);
    }
    const char* file = s.trust_store ? s.trust_store->c_str() : nullptr;
    const char* path = s.ca_path ? s.ca_path->c_str() : nullptr;
    if (lib().SSL_CTX_load_verify_locations(ctx, file, path) == 1)
        return true;
    return refuse(why, s.trust_store ? "CA file " + *s.trust_store + " holds no certificate in PEM form"
                                     : "cannot use CA directory " + *s.ca_path);
}

// Why a key file did not load: its passphrase, or its contents.
std::string key_refusal(const std::string& path, const TlsSettings& s)
{
    std::string contents;
    read_file(path, "key file", contents, nullptr);
    if (contents.find("ENCRYPTED") != std::string::npos)
        return s.password ? "the passphrase does not open the key " + path
                          : "key " + path + " is encrypted, and no passphrase was given";
    return "key file " + path + " holds no private key in PEM form";
}

// The key may sit in the certificate file; a key without a certificate
// is a mistake, not something to ignore.
bool use_client_certificate(SSL_CTX* ctx, const TlsSettings& s, std::string* why)
{
    if (!s.key_store) {
        return !s.private_key || refuse(why, "a key (" + *s.private_key + ") without a certificate");
    }
    const std::string& cert = *s.key_store;
    const std::string& key = s.private_key ? *s.private_key : cert;
    if (!readable(cert, "certificate file", why) || !readable(key, "key file", why))
        return false;
    // The key first: a certificate that does not match it drops it, so
    // that the check below tells a mismatch from a key that cannot be read.
    if (lib().SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        return refuse(why, key_refusal(key, s));
    if (lib().SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1)
        return refuse(why, "certificate file " + cert + " holds no certificate in PEM form");
    return lib().SSL_CTX_check_private_key(ctx) == 1 ||
           refuse(why, "the key " + key + " does not match the certificate " + cert);
}

bool use_alpn(SSL_CTX* ctx, const TlsSettings& s, std::string* why)
{
    if (!s.alpn)
        return true;
    const std::string& name = *s.alpn;
    if (name.empty() || name.size() > 255)
        return refuse(why, "an ALPN protocol name has 1 to 255 bytes");
    // The list on the wire: each name after its length byte. Unlike the
    // rest of OpenSSL, 0 is success here.
    std::string list(1, static_cast<char>(name.size()));
    list += name;
    return lib().SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(list.data()),
                                         static_cast<unsigned>(list.size())) == 0 ||
           refuse(why, "cannot offer the ALPN protocol " + name);
}

}  // namespace

void SslCtxFree::operator()(SSL_CTX* ctx) const
{
    lib().SSL_CTX_free(ctx);
}

int read_tls_options(const TlsOptions* options, TlsSettings& out)
{
    out = TlsSettings{};
    if (!options)
        return MQTT_OK;
    if (std::memcmp(options->tag, "MQTS", 4) != 0 || options->version < 0 || options->version > 1)
        return MQTT_ERR_BAD_STRUCT;
    out.trust_store = copy(options->trust_store);
    out.key_store = copy(options->key_store);
    out.private_key = copy(options->private_key);
    out.password = copy(options->private_key_password);
    out.ciphers = copy(options->cipher_suites);
    out.verify = options->verify_server != 0;
    if (options->version >= 1) {
        out.ca_path = copy(options->ca_path);
        out.alpn = copy(options->alpn);
    }
    return MQTT_OK;
}

int make_tls_context(const TlsSettings& s, SslCtx& out, std::string* why)
{
    out.reset(lib().SSL_CTX_new(lib().TLS_client_method()));
    if (!out) {
        refuse(why, "out of memory");
        return MQTT_ERR_NO_MEMORY;
    }
    SSL_CTX* ctx = out.get();
    lib().SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    lib().SSL_CTX_set_default_passwd_cb(ctx, password_callback);
    lib().SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::optional<std::string>*>(&s.password));
    lib().SSL_CTX_set_verify(ctx, s.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    bool ok = load_trust(ctx, s, why);
    ok = ok && (!s.ciphers || lib().SSL_CTX_set_cipher_list(ctx, s.ciphers->c_str()) == 1 ||
                refuse(why, "no cipher of the list " + *s.ciphers + " is known"));
    ok = ok && use_client_certificate(ctx, s, why) && use_alpn(ctx, s, why);
    lib().ERR_clear_error();  // what failed is told above, not left for the next call
    return ok ? MQTT_OK : MQTT_ERR_TLS_CONFIG;
}

int check_tls_options(const TlsOptions* options, std::string& why)
{
    if (!openssl()) {
        why = MQTTClient_strerror(MQTT_ERR_TLS_UNSUPPORTED);
        return MQTT_ERR_TLS_UNSUPPORTED;
    }
    TlsSettings settings;
    if (int status = read_tls_options(options, settings); status != MQTT_OK) {
        why = "TLS options with a wrong tag or version";
        return status;
    }
    SslCtx ctx;
    return make_tls_context(settings, ctx, &why);
}

}  // namespace mqtt
