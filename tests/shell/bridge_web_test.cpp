// The bridge through the real web view, offscreen: invocations from the page answered from
// worker threads, events from any thread, the page's policy and the navigation guard.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWebEngineView>

#include <chrono>
#include <thread>

#include "desktop_support/fake_desktop.h"
#include "lib/framework_commands.h"
#include "platform/qt/bridge.h"
#include "platform/qt/web_assets.h"
#include "platform/qt/web_host.h"

namespace quorvy::qt {
namespace {

using nlohmann::json;

// Qt delivers script results and posted calls while this thread processes events, so waiting means
// pumping the loop in rounds of up to 20 ms. The condition is checked once more at the end, so one
// that came true in the last round still counts.
template <class Pred>
bool spin_until(Pred done, int ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

// Makes the asynchronous runJavaScript look synchronous: the callback fills the locals while
// spin_until pumps the loop. Conditions passed to spin_until use it too, so the loops nest and the
// outer time limit is checked just between two scripts.
QVariant run_js(QWebEnginePage& page, const QString& script) {
    QVariant result;
    bool done = false;
    page.runJavaScript(script, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    spin_until([&] { return done; });
    return result;
}

// Goes through JSON text so that null, nested lists and objects can be compared exactly. The
// expression must have a JSON form: for undefined the text is empty and parse throws.
json js_json(QWebEnginePage& page, const QString& expression) {
    return json::parse(run_js(page, "JSON.stringify(" + expression + ")").toString().toStdString());
}

TEST(BridgeInWebView, RoundTripEventsPolicyAndNavigation) {
    auto poster = std::make_shared<GuiPoster>(QCoreApplication::instance());
    testing::FakeDesktop desktop;
    std::vector<std::thread> workers;
    // The return value tells the router whether the core took the command. False, as for "Echo"
    // below, leads to the not-found answer.
    CommandHandler core = [&](const std::string& name, const json& args,
                              const Responder& responder) {
        if (name == "echo") {
            // Answered late from a worker thread; "slow" arrives after the ones behind it.
            const int delay = args.value("delay", 0);
            // The responder is copied into the thread because the handler returns before the
            // answer is given.
            workers.emplace_back([responder, args, delay] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                responder.resolve(args);
            });
            return true;
        }
        if (name == "fail") {
            responder.reject("Already syncing");
            return true;
        }
        return false;
    };
    Bridge bridge(poster, [&](const std::string& name, const json& args, const Responder& r) {
        platform::route_invocation(desktop, core, name, args, r);
    });
    std::vector<std::string> opened;
    QWebEngineView view;
    {
        // The inner block ends the host before the poster is shut down, while the bridge and
        // opened, which it refers to, are still alive.
        WebHost host(view, bridge,
                     WebHostOptions{QUORVY_SHELL_TEST_PAGE,
                                    {},
                                    kContentSecurityPolicy,
                                    [&](const std::string& url) { opened.push_back(url); }});
        view.resize(400, 300);
        view.show();
        // A client-side route: answered with index.html.
        host.load("/dashboard");
        auto& page = host.page();
        ASSERT_TRUE(spin_until([&] { return run_js(page, "window.ready === true").toBool(); }))
            << "the page never reached the bridge";
        EXPECT_EQ(run_js(page, "location.pathname").toString(), "/dashboard");

        // invoke takes an id, the command name and the arguments as text; window.results is keyed
        // by the id. 'Echo' probes that names are case-sensitive, and empty text counts as no
        // arguments, while 'not json' is refused.
        run_js(page,
               "bridge.invoke('slow', 'echo', JSON.stringify({delay: 300, text: 'ü'}));"
               "bridge.invoke('fast', 'echo', JSON.stringify({delay: 0, list: [1, null]}));"
               "bridge.invoke('fail', 'fail', '');"
               "bridge.invoke('unknown', 'Echo', '{}');"
               "bridge.invoke('bad', 'echo', 'not json');"
               "bridge.invoke('version', 'desktop:app_version', ''); true");
        ASSERT_TRUE(spin_until(
            [&] { return run_js(page, "Object.keys(window.results).length").toInt() == 6; }));
        const json results = js_json(page, "window.results");
        EXPECT_EQ(results["slow"],
                  (json{{"ok", true}, {"value", {{"delay", 300}, {"text", "ü"}}}}));
        EXPECT_EQ(results["fast"],
                  (json{{"ok", true}, {"value", {{"delay", 0}, {"list", {1, nullptr}}}}}));
        EXPECT_EQ(results["fail"], (json{{"ok", false}, {"value", "Already syncing"}}));
        EXPECT_EQ(results["unknown"], (json{{"ok", false}, {"value", "Command Echo not found"}}));
        EXPECT_EQ(
            results["bad"],
            (json{{"ok", false}, {"value", "invalid args for command echo: not a JSON object"}}));
        EXPECT_EQ(results["version"], (json{{"ok", true}, {"value", QUORVY_VERSION}}));
        // The fast answer overtook the slow one: invocations do not wait for each other.
        EXPECT_EQ(js_json(page,
                          "Object.keys(window.results).indexOf('fast') < "
                          "Object.keys(window.results).indexOf('slow')"),
                  true);

        BridgeEventSink sink(bridge);
        std::thread emitter([&] {
            sink.emit("navigate", "/settings");
            sink.emit("sync_triggered", nullptr);
            sink.emit("auth_callback", json{{"code", "c"}, {"state", "s"}});
        });
        // Joining before the loop runs again means emit must return without waiting for this
        // thread; the events reach the page in the spin below.
        emitter.join();
        ASSERT_TRUE(spin_until([&] { return run_js(page, "window.events.length").toInt() == 3; }));
        EXPECT_EQ(
            js_json(page, "window.events"),
            (json{{{"name", "navigate"}, {"payload", "/settings"}},
                  {{"name", "sync_triggered"}, {"payload", nullptr}},
                  {{"name", "auth_callback"}, {"payload", {{"code", "c"}, {"state", "s"}}}}}));

        // The policy: no inline script, no eval, no network of the page's own.
        EXPECT_EQ(run_js(page, "typeof window.inlineRan").toString(), "undefined");
        EXPECT_EQ(js_json(page, "window.evalRan"), false);
        EXPECT_EQ(js_json(page, "window.storageWorks"), true);
        // The failed fetch itself is swallowed, since a refused connection would look the same;
        // the recorded connect-src violation is the proof that the policy stopped it.
        run_js(page, "fetch('http://127.0.0.1:9/x').catch(() => {}); true");
        EXPECT_TRUE(spin_until(
            [&] { return run_js(page, "window.violations.includes('connect-src')").toBool(); }));

        // Navigation never leaves the program's origin; followed web links go to the browser.
        run_js(page,
               "const a = document.createElement('a'); a.href = 'https://example.test/help';"
               "document.body.appendChild(a); a.click(); true");
        ASSERT_TRUE(spin_until([&] { return !opened.empty(); }));
        EXPECT_EQ(opened, std::vector<std::string>{"https://example.test/help"});
        // Script navigation cannot be told apart from a followed link: a web address still
        // goes to the browser, anything else is refused; the page stays where it is.
        run_js(page, "location.href = 'file:///etc/passwd'; true");
        run_js(page, "location.href = 'http://127.0.0.1:9/'; true");
        // A refused navigation gives no signal to wait for, so a predicate that stays false pumps
        // events for the full 300 ms.
        spin_until([] { return false; }, 300);
        EXPECT_EQ(view.url().scheme(), kAppScheme);
        EXPECT_EQ(run_js(page, "window.ready === true").toBool(), true);
        // The file address is missing from the list: two of the three addresses were passed on.
        EXPECT_EQ(opened,
                  (std::vector<std::string>{"https://example.test/help", "http://127.0.0.1:9/"}));
    }
    poster->shutdown();
    // A std::thread that is destroyed while still joinable ends the process, so the workers are
    // joined before the vector goes.
    for (auto& worker : workers) worker.join();
}

TEST(AppAssets, IndexCarriesThePolicyFirst) {
    // Mixed-case tags and an attribute on the head tag test the search for the insertion point.
    // The meta element has to come before the first script, because a policy given this way does
    // not apply to what precedes it.
    const QByteArray html = "<!doctype html><HTML><Head lang=\"en\"><script src=\"/a.js\">";
    const QByteArray out = with_content_security_policy(html, "script-src 'self'");
    EXPECT_EQ(out.toStdString(),
              "<!doctype html><HTML><Head lang=\"en\"><meta http-equiv=\"Content-Security-Policy\" "
              "content=\"script-src 'self'\"><script src=\"/a.js\">");
    EXPECT_EQ(content_type_for("index-abc.js").toStdString(), "text/javascript");
    EXPECT_EQ(content_type_for("index-abc.CSS").toStdString(), "text/css");
}

}  // namespace
}  // namespace quorvy::qt
