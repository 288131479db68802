// The Secret Service backend against real D-Bus peers. CTest runs each suite in its own process
// and environment (see ../CMakeLists.txt): GLib keeps one session-bus connection per process.
//   SecretService.*            a fresh, unlocked gnome-keyring on a private session bus
//   UnansweredSecretService.*  a private bus where a silent peer owns the Secret Service name
//   NoSessionBus.*             a session-bus address that leads nowhere
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/secret_store.h"
#include "services/token_store.h"

namespace quorvy {
namespace {

using namespace std::chrono_literals;

// The item the Secret Service holds for (service, user), looked up without our backend.
struct ServiceItem {
    std::string label;
    std::string object_path;
    // Stays empty when an item was found but no collection holds the default alias, or when
    // looking up that alias failed.
    std::string default_collection_path;
};

// Asks the service directly through libsecret, to see the label and paths that the backend's get()
// does not return. An error and a missing item both give nullopt, but an error is also recorded as
// a test failure, so expecting no item cannot pass on a broken lookup.
std::optional<ServiceItem> find_item(const std::string& service, const std::string& user) {
    GError* error = nullptr;
    SecretService* secrets =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    if (secrets == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return std::nullopt;
    }
    // The table has no destroy functions: it borrows the characters of service and user, which
    // outlive the search, and unref frees only the table itself.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), (gpointer)service.c_str());
    g_hash_table_insert(attributes, const_cast<char*>("user"), (gpointer)user.c_str());
    // With no schema the match rests on the two attributes alone. SECRET_SEARCH_ALL matters for
    // the count below: without it the search stops at one match, and a duplicate item would go
    // unnoticed.
    GList* items = secret_service_search_sync(secrets, nullptr, attributes,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL),
                                              nullptr, &error);
    g_hash_table_unref(attributes);
    std::optional<ServiceItem> found;
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    } else if (items != nullptr) {
        EXPECT_EQ(g_list_length(items), 1u) << "one item per service and user";
        auto* item = SECRET_ITEM(items->data);
        gchar* label = secret_item_get_label(item);
        // The object path belongs to the proxy, so it is copied into a std::string before the
        // items are released; the label is a fresh allocation and needs its own g_free.
        found = ServiceItem{label, g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), {}};
        g_free(label);
        SecretCollection* collection = secret_collection_for_alias_sync(
            secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        if (collection != nullptr) {
            found->default_collection_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
            g_object_unref(collection);
        } else if (error != nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(secrets);
    return found;
}

TEST(SecretService, StoresReplacesAndRemovesCredentialsInTheDefaultCollection) {
    auto store = std::make_shared<LibsecretStore>();
    auto entry = store->open_entry("com.quorvy.test", "alice");
    ASSERT_TRUE(entry);

    auto missing = entry->get();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), SecretError::Kind::NotFound);

    const std::string unicode = "tok-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    ASSERT_TRUE(entry->set("first")) << entry->set("first").error().message();
    ASSERT_TRUE(entry->set(unicode));
    EXPECT_EQ(entry->get().value(), unicode);
    EXPECT_EQ(store->get("com.quorvy.test", "bob").error().kind(), SecretError::Kind::NotFound);

    auto item = find_item("com.quorvy.test", "alice");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->label, "alice.com.quorvy.test");
    ASSERT_FALSE(item->default_collection_path.empty());
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // added slash keeps a collection /c/login from matching an item under /c/login2.
    EXPECT_EQ(item->object_path.rfind(item->default_collection_path + "/", 0), 0u)
        << item->object_path << " is not in " << item->default_collection_path;

    // 1280 ASCII characters are 2560 bytes in UTF-16, which is still accepted below; one more
    // makes 2562. The refused write must leave the old value in place.
    auto refused = entry->set(std::string(1281, 'x'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), SecretError::Kind::TooLarge);
    EXPECT_EQ(entry->get().value(), unicode);
    ASSERT_TRUE(entry->set(std::string(1280, 'x')));
    EXPECT_EQ(entry->get().value(), std::string(1280, 'x'));

    ASSERT_TRUE(entry->remove());
    EXPECT_EQ(entry->get().error().kind(), SecretError::Kind::NotFound);
    EXPECT_EQ(entry->remove().error().kind(), SecretError::Kind::NotFound);
    // NotFound from the backend is not enough: the item itself must be gone from the service.
    EXPECT_FALSE(find_item("com.quorvy.test", "alice"));
}

TEST(SecretService, TokenStoreRoundTrip) {
    auto store = std::make_shared<LibsecretStore>();
    TokenStore tokens(store);
    ASSERT_TRUE(tokens.store_access_token("access-1"));
    ASSERT_TRUE(tokens.store_refresh_token("refresh-1"));

    TokenStore other(store);
    EXPECT_EQ(other.load_access_token().value(), "access-1");
    EXPECT_EQ(other.load_refresh_token().value(), "refresh-1");
    auto item = find_item("com.quorvy.desktop", "access_token");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->label, "access_token.com.quorvy.desktop");

    auto refused = other.store_access_token(std::string(1281, 'a'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), KeyringError::Kind::Store);
    EXPECT_EQ(tokens.load_access_token().value(), "access-1");

    // Cleared through one instance and read through the other. The nullopt inside a successful
    // result means no token, not an error.
    other.clear_tokens();
    EXPECT_EQ(tokens.load_access_token().value(), std::nullopt);
    EXPECT_EQ(tokens.load_refresh_token().value(), std::nullopt);
    other.clear_tokens();  // nothing left to delete
}

// Drops every method call addressed to its connection, like a Secret Service stuck on a prompt.
GDBusMessage* swallow_method_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                   gpointer) {
    // The filter sees traffic in both directions. Only incoming calls are dropped; replies to this
    // connection's own calls still pass. Returning null means the filter has consumed the message,
    // so it has to unref it.
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

TEST(UnansweredSecretService, CallsGiveUpAfterTheirTimeout) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(address, nullptr) << error->message;
    // A separate connection, not GLib's shared one: the peer has to be a different bus client from
    // the backend under test. MESSAGE_BUS_CONNECTION makes GLib say Hello to the bus, which must
    // happen before RequestName.
    GDBusConnection* silent = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    ASSERT_NE(silent, nullptr) << error->message;
    GVariant* reply = g_dbus_connection_call_sync(
        silent, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    ASSERT_EQ(result, 1u) << "could not become the primary owner of org.freedesktop.secrets";
    // Installed only once the name is owned. Without the filter GDBus would answer calls to
    // unknown objects with an error at once, and the backend would fail for that reason and never
    // reach its timeout.
    g_dbus_connection_add_filter(silent, swallow_method_calls, nullptr, nullptr);

    auto store = std::make_shared<LibsecretStore>(300ms);
    const auto started = std::chrono::steady_clock::now();
    auto loaded = store->get("com.quorvy.test", "alice");
    auto written = store->set("com.quorvy.test", "alice", "value");
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              SecretError::failure("the Secret Service did not answer within 300 ms"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), SecretError::Kind::Failure);
    // Two operations cut off after 300 ms take about 0.6 s. The wide margin allows for a slow
    // machine, yet a single call left to the default limit already breaks it.
    EXPECT_LT(took, 10s);  // D-Bus's own limit would be 25 s per call
    g_dbus_connection_close_sync(silent, nullptr, nullptr);
    g_object_unref(silent);
}

// TokenStore reads NotFound as "no token", so reporting it here would make a user look signed out
// because the bus is down. The operations must report Failure instead, and load_access_token an
// Access error rather than an empty success.
TEST(NoSessionBus, EveryOperationFailsAndNothingReadsAsSignedOut) {
    auto store = std::make_shared<LibsecretStore>();
    auto loaded = store->get("com.quorvy.test", "alice");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), SecretError::Kind::Failure);
    EXPECT_EQ(store->set("com.quorvy.test", "alice", "v").error().kind(),
              SecretError::Kind::Failure);
    EXPECT_EQ(store->remove("com.quorvy.test", "alice").error().kind(), SecretError::Kind::Failure);

    TokenStore tokens(store);
    auto token = tokens.load_access_token();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind(), KeyringError::Kind::Access);
}

}  // namespace
}  // namespace quorvy

// A filter that selects nothing must not pass as a green run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Counted after RUN_ALL_TESTS because the filter is applied inside it. With no match
    // googletest itself returns 0, so the failure has to be made here.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        fprintf(stderr, "no test matched the filter\n");
        return 1;
    }
    return result;
}
