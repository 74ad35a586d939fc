/*
 * Seals text under a per-user key and opens it again, with protect and unprotect as the ways in.
 * Both take mu_ first, since the key lookups below them fill mutable caches without locking.
 * Sealing uses one key, from the Secret Service if it gives one and otherwise from the key file,
 * and makes a key where none exists. Opening makes no key and tries the ones it finds in turn, so
 * text sealed under the file key while the keyring was away still opens once it is back.
 */
#include "platform/linux/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "core/base64.hpp"
#include "core/files.hpp"

namespace cvx::platform {

namespace {

// Sealed form: header, nonce, ciphertext, tag. The header is authenticated
// with the text, so a changed version byte fails like changed content.
constexpr std::string_view kHeader{"CVXP\x01", 5};
// Nonce and tag sizes are part of the sealed form, so data already sealed stops opening if either
// changes. The key size is what AES-256 takes and is also the test for a usable stored key.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;

// The context may be null when allocation fails; seal and open_sealed test it before first use,
// and freeing null does nothing.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Result<std::string> seal(const std::string& key, std::string_view plain) {
    std::string out(kHeader);
    // Sized once up front because the pointers below point into this buffer and a later resize
    // could move it. A text of 100 bytes gives 5 + 12 + 100 + 16 = 133.
    out.resize(kHeader.size() + kNonceSize + plain.size() + kTagSize);
    unsigned char* nonce = bytes_of(out) + kHeader.size();
    unsigned char* body = nonce + kNonceSize;
    // A fresh nonce for each call: GCM loses its protection when one key meets the same nonce
    // twice.
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return err("the random generator failed");
    CipherContext c;
    int len = 0;
    // The update with a null output feeds the header in as authenticated data only. The next one
    // sets len to the ciphertext length, and the tag can be fetched only after the final step.
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes_of(key), nonce) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes_of(kHeader), static_cast<int>(kHeader.size())) != 1 ||
        EVP_EncryptUpdate(c.ctx, body, &len, bytes_of(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, body + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + plain.size()) != 1)
        return err("the cipher failed");
    return out;
}

// The caller must have checked that `sealed` holds at least header, nonce and tag (33 bytes); a
// shorter one would make body_size wrap around to a huge value.
std::optional<std::string> open_sealed(const std::string& key, std::string_view sealed) {
    const unsigned char* nonce = bytes_of(sealed) + kHeader.size();
    std::size_t body_size = sealed.size() - kHeader.size() - kNonceSize - kTagSize;
    const unsigned char* body = nonce + kNonceSize;
    // Copied because the tag is passed to OpenSSL through a pointer that is not const.
    std::string tag(sealed.substr(sealed.size() - kTagSize));
    std::string plain(body_size, '\0');
    CipherContext c;
    int len = 0;
    // Decrypted bytes land in `plain` before the tag is compared, which happens in the final step.
    // They leave this function only when that step succeeds; a wrong key and altered data both end
    // in none.
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes_of(key), nonce) != 1 ||
        EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes_of(kHeader), static_cast<int>(kHeader.size())) != 1 ||
        EVP_DecryptUpdate(c.ctx, bytes_of(plain), &len, body, static_cast<int>(body_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), bytes_of(tag)) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, bytes_of(plain) + len, &len) != 1)
        return std::nullopt;
    return plain;
}

// ---- Secret Service ----------------------------------------------------

const SecretSchema* key_schema() {
    // Static, so the pointer stays valid for a detached call that outlives its caller.
    static const SecretSchema schema = {
        "net.corvantis.launcher.ProtectionKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &schema;
}
// Lookup and store must use the same schema and purpose, or a stored key is not found again.
constexpr const char* kPurpose = "token-file";

// NotFound means the service replied and holds no key, so one may be stored. NoAnswer covers
// errors and timeouts and leaves open whether a key exists.
enum class Answer { Value, NotFound, NoAnswer };
struct ServiceReply {
    Answer answer = Answer::NoAnswer;
    std::string value;
};

bool session_bus_announced() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && *address;
}

// Runs one Secret Service call on a thread of its own and waits at most
// `limit`: a keyring that hangs (or waits for an unlock prompt nobody sees)
// must not hang the launcher. A late call is cancelled and left to finish.
template <class Call>
ServiceReply bounded(std::chrono::milliseconds limit, Call call) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        ServiceReply reply;
        GCancellable* cancel = g_cancellable_new();
        ~Shared() { g_object_unref(cancel); }
    };
    // Owned by both sides, so a call that ends after the timeout still writes into live memory.
    // `call` is copied into the thread for the same reason and must not hold references to the
    // caller's locals.
    auto shared = std::make_shared<Shared>();
    std::thread([shared, call] {
        // Runs without the mutex, which the waiting side needs in order to wake up at its limit.
        ServiceReply r = call(shared->cancel);
        std::lock_guard lock(shared->mu);
        shared->reply = std::move(r);
        shared->done = true;
        shared->cv.notify_all();
    }).detach();
    std::unique_lock lock(shared->mu);
    // The predicate also covers a call that finished before the wait began, whose notification
    // nobody heard.
    if (!shared->cv.wait_for(lock, limit, [&] { return shared->done; })) {
        g_cancellable_cancel(shared->cancel);
        return {};
    }
    return shared->reply;
}

ServiceReply lookup_service_key(GCancellable* cancel) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(key_schema(), cancel, &error, "purpose", kPurpose, nullptr);
    // A failed lookup and an absent key both give a null secret; only `error` tells them apart.
    if (error) {
        g_error_free(error);
        return {};
    }
    if (!secret) return {Answer::NotFound, {}};
    ServiceReply reply{Answer::Value, secret};
    secret_password_free(secret);
    return reply;
}

ServiceReply store_service_key(GCancellable* cancel, const std::string& text) {
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                             "Corvantis launcher token protection key", text.c_str(), cancel, &error,
                                             "purpose", kPurpose, nullptr);
    if (error) g_error_free(error);
    return ok ? ServiceReply{Answer::Value, text} : ServiceReply{};
}

// ---- key file ------------------------------------------------------------

Result<std::string> random_key() {
    std::string key(kKeySize, '\0');
    if (RAND_bytes(bytes_of(key), static_cast<int>(kKeySize)) != 1) return err("the random generator failed");
    return key;
}

// Writes the key to a private temporary file and moves it into place: with
// `replace` false by a hard link, which fails when another process made its
// key first (that key then wins).
Status place_key_file(const std::filesystem::path& file, const std::string& key, bool replace) {
    std::filesystem::path temp = file;
    temp += fmt::format(".{}.tmp", ::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return err(std::strerror(errno));
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
              ::fsync(fd) == 0;
    // Saved at once, because close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(temp.c_str());
        return err(std::strerror(e));
    }
    int rc = replace ? ::rename(temp.c_str(), file.c_str()) : ::link(temp.c_str(), file.c_str());
    e = errno;
    ::unlink(temp.c_str());
    if (rc != 0 && !(e == ENOENT && replace)) return err(std::strerror(e));
    return {};
}

}  // namespace

LinuxDataProtection::LinuxDataProtection(Options options) : options_(std::move(options)) {}

std::filesystem::path LinuxDataProtection::default_key_folder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / "corvantis";
    const char* home = std::getenv("HOME");
    if (home && *home && std::filesystem::path(home).is_absolute())
        return std::filesystem::path(home) / ".config" / "corvantis";
    return std::filesystem::path(".corvantis");
}

// Needs mu_ held. The lookup and the store are each tried at most once per object, and later calls
// answer from the cached fields.
std::optional<std::string> LinuxDataProtection::secret_service_key(bool create) const {
    if (!options_.use_secret_service || !session_bus_announced()) return std::nullopt;
    if (!service_asked_) {
        service_asked_ = true;
        ServiceReply r = bounded(options_.secret_service_timeout, lookup_service_key);
        if (r.answer == Answer::NoAnswer) service_down_ = true;
        if (r.answer == Answer::Value) {
            auto key = base64::decode(r.value);
            // A stored value that is not base64 of exactly 32 bytes counts as no key, so the next
            // sealing call tries to store a new one.
            if (key && key->size() == kKeySize) service_key_ = std::move(*key);
        }
    }
    if (service_down_) return std::nullopt;
    if (!service_key_ && create && !service_store_tried_) {
        service_store_tried_ = true;
        auto key = random_key();
        if (!key) return std::nullopt;
        // Stored as text because raw key bytes may contain a zero, which would end the C string
        // early.
        std::string text = base64::encode(*key);
        ServiceReply stored = bounded(options_.secret_service_timeout,
                                      [text](GCancellable* cancel) { return store_service_key(cancel, text); });
        // Taken only once the service confirms it; data sealed under an unsaved key could not be
        // opened after this process ends.
        if (stored.answer == Answer::Value) service_key_ = std::move(*key);
    }
    return service_key_;
}

Result<std::string> LinuxDataProtection::file_key(bool create) const {
    if (file_key_) return *file_key_;
    const std::filesystem::path file = key_file();
    auto bytes = files::read_all(file);
    if (bytes && bytes->size() == kKeySize) {
        // Only this user may list or enter the key's folder, also one that an
        // earlier launcher made open to everyone.
        (void)files::create_private_folder(options_.key_folder);
        file_key_ = std::move(*bytes);
        return *file_key_;
    }
    if (!create) return err("no key");
    (void)files::create_private_folder(options_.key_folder);  // a failure shows when the key is placed
    auto key = random_key();
    if (!key) return err(key.error());
    // A damaged key file opens nothing any more, so it is replaced; a missing
    // one is created without overwriting a key another process just made.
    bool damaged = bytes.ok();
    // A readable file of the wrong length, say 10 bytes, is replaced. One that exists but cannot
    // be read is not counted as damaged, so the hard link fails and the file stays.
    auto placed = place_key_file(file, *key, damaged);
    if (!placed) {
        // Placing may have failed because another process was first; its key is then adopted, so
        // both seal under the same one.
        auto again = files::read_all(file);
        if (again && again->size() == kKeySize) {
            file_key_ = std::move(*again);
            return *file_key_;
        }
        return err(fmt::format("cannot create the key file {}: {}", file.string(), placed.error()));
    }
    file_key_ = std::move(*key);
    return *file_key_;
}

Result<std::string> LinuxDataProtection::sealing_key() const {
    if (auto key = secret_service_key(true)) return *key;
    return file_key(true);
}

std::vector<std::string> LinuxDataProtection::opening_keys() const {
    std::vector<std::string> keys;
    if (auto key = secret_service_key(false)) keys.push_back(*key);
    if (auto key = file_key(false)) keys.push_back(*key);
    return keys;
}

Result<std::string> LinuxDataProtection::protect(std::string_view plain) const {
    // Held across the keyring calls, so a first call can keep others waiting: with the default
    // limit, up to about 3 seconds for the lookup and 3 more for the store.
    std::lock_guard lock(mu_);
    auto key = sealing_key();
    if (!key) return err(key.error());
    return seal(*key, plain);
}

Result<std::string> LinuxDataProtection::unprotect(std::string_view sealed) const {
    // Done before any key is fetched, so foreign data never reaches the keyring. Exactly 33 bytes
    // is valid and is a sealed empty text.
    if (sealed.size() < kHeader.size() + kNonceSize + kTagSize || !sealed.starts_with(kHeader))
        return err("not data protected for this user");
    std::lock_guard lock(mu_);
    for (const auto& key : opening_keys())
        if (auto plain = open_sealed(key, sealed)) return std::move(*plain);
    return err("the data cannot be opened with this user's key");
}

}  // namespace cvx::platform
