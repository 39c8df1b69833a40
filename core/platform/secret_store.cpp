/*
 * Keeps one device token in the Secret Service through libsecret's synchronous calls. Items are
 * matched by a schema using the service and account attributes from SecretItemNames. Origin is a
 * third attribute that is written on store but never searched on, so lookups also find items
 * stored without it. Each public method takes the shared service, searches or clears by those two
 * attributes, and turns a GError into an error result. Locked items and collections are reported
 * as errors instead of being unlocked.
 */
#include "secret_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>

namespace platform {

namespace {

// Deleter so that ServicePtr drops the reference that secret_service_get_sync returned.
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;

// Takes ownership of e; a null error or null message yields "unknown error".
std::string take_message(GError* e) {
    std::string m = e && e->message ? e->message : "unknown error";
    if (e) g_error_free(e);
    return m;
}

// The searches and stores below never pass an unlock flag: an unlock would raise a prompt and wait for the user,
// and these calls run on the window's thread. A locked keyring is reported instead.
class SecretServiceStore : public SecretStore {
public:
    // The schema declares three string attributes; with SECRET_SCHEMA_NONE its name also takes
    // part in matching.
    explicit SecretServiceStore(SecretItemNames names)
        : names_(std::move(names)),
          schema_(secret_schema_new(names_.schema.c_str(), SECRET_SCHEMA_NONE, "service",
                                    SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, "origin",
                                    SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)) {}
    // Releases the schema built in the constructor, which the store holds for its whole life.
    ~SecretServiceStore() override { secret_schema_unref(schema_); }

    shell::Result<std::optional<StoredToken>> get_device_token() override {
        // SECRET_SEARCH_ALL returns every match, not just the first. SECRET_SEARCH_LOAD_SECRETS
        // fetches the secrets of unlocked items in the same call, so secret_item_get_secret below
        // has a value to return.
        auto items = search(static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS));
        if (!items) return shell::err(items.error());
        std::optional<StoredToken> token;
        bool locked = false;
        // The first unlocked item with a secret wins, and locked ones are only noted. For example,
        // [locked, unlocked holding "abc"] yields "abc", while [locked] alone yields "the keyring
        // is locked".
        for (GList* l = *items; l; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) {
                locked = true;
                continue;
            }
            if (SecretValue* v = secret_item_get_secret(item)) {
                gsize len = 0;
                const gchar* bytes = secret_value_get(v, &len);
                // Copied by length, so a token containing NUL bytes survives intact.
                token = StoredToken{std::string(bytes, len), {}};
                secret_value_unref(v);
                // origin stays empty when the item has no such attribute.
                if (GHashTable* attrs = secret_item_get_attributes(item)) {
                    if (const auto* origin = static_cast<const char*>(g_hash_table_lookup(attrs, "origin")))
                        token->origin = origin;
                    g_hash_table_unref(attrs);
                }
                break;
            }
        }
        // The loop only borrows from the list; the list and each item reference are released here.
        g_list_free_full(*items, g_object_unref);
        // With no matching items the result is nullopt, not an error.
        if (!token && locked) return shell::err("the keyring is locked");
        return token;
    }

    shell::Result<void> set_device_token(const std::string& token, const std::string& origin) override {
        auto failed = [](const std::string& why) {
            return shell::err(fmt::format("could not store the device token in the secret store: {}", why));
        };
        auto svc = service();
        if (!svc) return failed(svc.error());
        GError* e = nullptr;
        // The default collection's lock state is checked before anything is written, so a locked
        // keyring fails before the old item is cleared.
        SecretCollection* c = secret_collection_for_alias_sync(svc->get(), SECRET_COLLECTION_DEFAULT,
                                                               SECRET_COLLECTION_NONE, nullptr, &e);
        // e is tested before c, because a failing call reports through e.
        if (e) return failed(take_message(e));
        if (!c) return failed("there is no default keyring");
        const bool locked = secret_collection_get_locked(c);
        g_object_unref(c);
        if (locked) return failed("the keyring is locked");

        // An item of an older version has no origin, so storing would not replace it: it is removed first.
        GHashTable* attrs = attributes();
        // Clears every item with this service and account, whatever origin they hold. Finding
        // nothing is not an error here.
        secret_service_clear_sync(svc->get(), schema_, attrs, nullptr, &e);
        g_hash_table_unref(attrs);
        if (e) return failed(take_message(e));

        SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
        attrs = attributes();
        // The table borrows its keys and values, and it has no destroy functions. origin is a
        // reference parameter, so its text outlives the store call.
        g_hash_table_insert(attrs, const_cast<char*>("origin"), const_cast<char*>(origin.c_str()));
        // Written to the default collection under the configured label, with the attributes
        // service, account and origin.
        const gboolean ok = secret_service_store_sync(svc->get(), schema_, attrs, SECRET_COLLECTION_DEFAULT,
                                                      names_.label.c_str(), value, nullptr, &e);
        g_hash_table_unref(attrs);
        secret_value_unref(value);
        // On failure e carries the reason, and take_message frees it.
        if (!ok) return failed(take_message(e));
        return {};
    }

    shell::Result<void> remove_device_token() override {
        auto failed = [](const std::string& why) {
            return shell::err(fmt::format("could not remove the device token from the secret store: {}", why));
        };
        auto svc = service();
        if (!svc) return failed(svc.error());
        // Secrets are not loaded, because only lock state matters here. Any locked match fails the
        // whole removal before anything is cleared.
        auto items = search(SECRET_SEARCH_ALL);
        if (!items) return failed(items.error());
        bool locked = false;
        for (GList* l = *items; l; l = l->next)
            locked = locked || secret_item_get_locked(static_cast<SecretItem*>(l->data));
        g_list_free_full(*items, g_object_unref);
        if (locked) return failed("the keyring is locked");

        GError* e = nullptr;
        GHashTable* attrs = attributes();
        secret_service_clear_sync(svc->get(), schema_, attrs, nullptr, &e);  // false with no error: nothing stored
        g_hash_table_unref(attrs);
        if (e) return failed(take_message(e));
        return {};
    }

private:
    // libsecret shares one connection per process; each call holds a reference for its duration.
    static shell::Result<ServicePtr> service() {
        GError* e = nullptr;
        // SECRET_SERVICE_OPEN_SESSION also opens the transfer session that reading and storing
        // secret values use.
        SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
        if (!s) return shell::err(fmt::format("the secret store cannot be reached: {}", take_message(e)));
        return ServicePtr(s);
    }

    // Builds a fresh table of the two lookup attributes. The strings are borrowed from names_, and
    // every caller unrefs the table once its call is done.
    GHashTable* attributes() const {
        GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(names_.service.c_str()));
        g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(names_.account.c_str()));
        return attrs;
    }

    // The caller owns the returned list and each item reference in it. Errors come either from
    // reaching the service or from the search.
    shell::Result<GList*> search(SecretSearchFlags flags) {
        auto svc = service();
        if (!svc) return shell::err(svc.error());
        GError* e = nullptr;
        GHashTable* attrs = attributes();
        GList* items = secret_service_search_sync(svc->get(), schema_, attrs, flags, nullptr, &e);
        g_hash_table_unref(attrs);
        if (e) return shell::err(take_message(e));
        return items;
    }

    // Declared before schema_, so names_ is initialized first and names_.schema is valid when the
    // constructor builds the schema.
    SecretItemNames names_;
    SecretSchema* schema_;
};

}  // namespace

// Each call creates a separate store with its own schema.
std::shared_ptr<SecretStore> secret_service_store(SecretItemNames names) {
    return std::make_shared<SecretServiceStore>(std::move(names));
}

}  // namespace platform
