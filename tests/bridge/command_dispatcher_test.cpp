/*
 * Checks how an invocation travels from a command name to a single answer: name lookup, strict
 * reading of arguments, the wait for the application state, the choice of thread pool and the
 * shutdown. Each test registers small commands in a registry, invokes them through a dispatcher
 * and reads the answers back from an AnswerRecorder, which collects them across threads. As many
 * bodies run as tasks, a test waits for a number of answers, or calls drain(), before it counts
 * them. After drain() the runtime is gone, so nothing may be invoked any more.
 */
#include "commands/command_dispatcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bridge/answer_recorder.h"
#include "commands/command_table.h"
#include "utils/runtime.h"
#include "utils/stop_sleep.h"

namespace quorvy::commands {
namespace {

using nlohmann::json;
using quorvy::testing::AnswerRecorder;
using quorvy::testing::Delivery;
using quorvy::testing::fake_app_state;

// Shares one registry, state cell and runtime among the dispatchers a test makes. The cell starts
// empty and is filled by the tests that need it, so commands added with add() can be seen waiting
// for the state.
class DispatcherTest : public ::testing::Test {
  protected:
    // Declared first so that it outlives every responder the other members may still hold.
    AnswerRecorder answers;
    std::shared_ptr<CommandRegistry> registry = std::make_shared<CommandRegistry>();
    std::shared_ptr<AppStateCell> cell = std::make_shared<AppStateCell>();
    // Only its address is compared; it points at no real AppState and must not be dereferenced.
    std::shared_ptr<AppState> state = fake_app_state();
    // The thread counts matter to the tests below: four blocking bodies can run at a time and a
    // fifth queues.
    std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(
        RuntimeOptions{.quick_threads = 2, .blocking_threads = 4, .clock = nullptr});

    // The dispatchers do not own the runtime, so that drain() can end it while they live.
    CommandDispatcher dispatcher() {
        // The aliasing constructor with an empty owner gives a pointer that does not count as a
        // reference. The fixture's runtime is then the only owner, and drain() really destroys it;
        // an owning copy inside a live dispatcher would keep it going.
        return CommandDispatcher(
            registry, cell, std::shared_ptr<Runtime>(std::shared_ptr<Runtime>(), runtime.get()));
    }

    // The result says whether the name was handled, not whether the command succeeded; a body's
    // failure arrives through the responder.
    bool invoke(const std::string& name, const json& args) {
        return dispatcher()(name, args, answers.responder(name));
    }

    // Runs every task started so far to its end.
    void drain() { runtime.reset(); }

    // A second answer under the same command replaces the first, so tests that look for duplicates
    // count deliveries() instead.
    std::map<std::string, Delivery> by_command() const {
        std::map<std::string, Delivery> found;
        for (auto& delivery : answers.deliveries()) found[delivery.command] = delivery;
        return found;
    }
};

TEST_F(DispatcherTest, OnlyTheExactNameIsHandledAndUnknownNamesAreLeftToTheHost) {
    registry->add_stateless("get_sync_status", {}, [](const CommandContext&) -> CommandResult {
        return ResultJson("ran");
    });
    // The names differ from the registered one by case, by a space, or by a character too few or
    // too many. The string of length 16 is the 15 characters plus a NUL, which a comparison of C
    // strings would let through.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"get_sync_status", true},
        {"Get_sync_status", false},
        {"GET_SYNC_STATUS", false},
        {"get_sync_status ", false},
        {" get_sync_status", false},
        {"get_sync_statu", false},
        {"get_sync_status_", false},
        {std::string("get_sync_status\0", 16), false},
        {"", false},
    };
    for (const auto& [name, handled] : cases) {
        SCOPED_TRACE("name: [" + name + "]");
        Responder responder = answers.responder(name);
        EXPECT_EQ(dispatcher()(name, json::object(), responder), handled);
        if (!handled) {
            EXPECT_FALSE(responder.answered()) << "an unhandled invocation must be left unanswered";
            responder.reject(command_not_found_text(name));  // what the host does
        }
    }
    drain();

    ASSERT_EQ(answers.deliveries().size(), cases.size());
    for (const Delivery& delivery : answers.deliveries()) {
        if (delivery.command == "get_sync_status") {
            EXPECT_TRUE(delivery.ok);
            EXPECT_EQ(delivery.text, "\"ran\"");
        } else {
            EXPECT_FALSE(delivery.ok);
            EXPECT_EQ(delivery.text, "Command " + delivery.command + " not found");
        }
    }
    // The name goes into the text unchanged, so its trailing space leaves two spaces before "not".
    EXPECT_EQ(command_not_found_text("get_sync_status "), "Command get_sync_status  not found");
}

// A record argument, read by its owner's strict reader.
struct UploadRequest {
    std::string file_path;
    std::string file_name;
};

// PrintUploadRequest is the name that shows in the error texts, as in "expected struct
// PrintUploadRequest", and record_arg is given the same one. Both fields are required, and a
// missing one is reported by its JSON key.
bool read_json_value(const StrictJson& j, UploadRequest& out, std::string& error) {
    return RecordReader("PrintUploadRequest")
        .required("filePath", out.file_path)
        .required("fileName", out.file_name)
        .read(j, error);
}

// Commands with one argument of each kind; each body echoes what it read.
void add_argument_commands(CommandRegistry& registry, std::atomic<int>& body_runs) {
    // Each body counts itself before it reads its argument, so a run is noticed even if the
    // reading then fails. The counter is held by reference and must outlive the tasks.
    registry.add_stateless("open_file", {arg<std::string>("fileId")},
                           [&](const CommandContext& c) -> CommandResult {
                               ++body_runs;
                               return ResultJson(c.args().get<std::string>("fileId"));
                           });
    registry.add_stateless("set_print_enabled", {arg<bool>("enabled")},
                           [&](const CommandContext& c) -> CommandResult {
                               ++body_runs;
                               return ResultJson(c.args().get<bool>("enabled"));
                           });
    registry.add_stateless("get_recent_activity", {optional_arg<std::uint32_t>("limit")},
                           [&](const CommandContext& c) -> CommandResult {
                               ++body_runs;
                               // An absent key and an explicit null both come out as an empty
                               // optional, which is echoed as null.
                               auto limit = c.args().get_optional<std::uint32_t>("limit");
                               return limit ? ResultJson(*limit) : ResultJson(nullptr);
                           });
    registry.add_stateless("get_file_names", {arg<std::vector<std::string>>("fileIds")},
                           [&](const CommandContext& c) -> CommandResult {
                               ++body_runs;
                               return ResultJson(c.args().get<std::vector<std::string>>("fileIds"));
                           });
    registry.add_stateless("resolve_conflict",
                           {arg<std::string>("fileId"), arg<std::string>("resolution")},
                           [&](const CommandContext& c) -> CommandResult {
                               ++body_runs;
                               return ResultJson(c.args().get<std::string>("fileId") + ":" +
                                                 c.args().get<std::string>("resolution"));
                           });
    registry.add_stateless("print_upload_file",
                           {record_arg<UploadRequest>("request", "PrintUploadRequest")},
                           [&](const CommandContext& c) -> CommandResult {
                               ++body_runs;
                               return ResultJson(c.args().get<UploadRequest>("request").file_path);
                           });
}

TEST_F(DispatcherTest, ArgumentsAreReadStrictlyBeforeTheBodyRuns) {
    std::atomic<int> body_runs{0};
    add_argument_commands(*registry, body_runs);
    struct Case {
        std::string command;
        std::string args;
        bool ok;
        std::string answer;
    };
    // A missing key, a wrong type and a value out of range have different texts. For u32,
    // 4294967295 is the largest value accepted and 4294967296 is an invalid value, while 10.0 is
    // an invalid type although it is a whole number. Arguments of null count as an object without
    // keys, and unknown keys are ignored.
    const std::vector<Case> cases = {
        {"open_file", R"({})", false, "command open_file missing required key fileId"},
        {"open_file", R"(null)", false, "command open_file missing required key fileId"},
        {"open_file", R"({"fileId": "f1", "other": 1})", true, R"("f1")"},
        {"open_file", R"({"fileId": 5})", false,
         "invalid args `fileId` for command `open_file`: invalid type: integer `5`, expected a "
         "string"},
        {"open_file", R"({"fileId": null})", false,
         "invalid args `fileId` for command `open_file`: invalid type: null, expected a string"},
        {"set_print_enabled", R"({"enabled": "true"})", false,
         "invalid args `enabled` for command `set_print_enabled`: invalid type: string \"true\", "
         "expected a boolean"},
        {"set_print_enabled", R"({"enabled": false})", true, "false"},
        {"get_recent_activity", R"({})", true, "null"},
        {"get_recent_activity", R"({"limit": null})", true, "null"},
        {"get_recent_activity", R"({"limit": 4294967295})", true, "4294967295"},
        {"get_recent_activity", R"({"limit": 4294967296})", false,
         "invalid args `limit` for command `get_recent_activity`: invalid value: integer "
         "`4294967296`, expected u32"},
        {"get_recent_activity", R"({"limit": -1})", false,
         "invalid args `limit` for command `get_recent_activity`: invalid value: integer `-1`, "
         "expected u32"},
        {"get_recent_activity", R"({"limit": 1.5})", false,
         "invalid args `limit` for command `get_recent_activity`: invalid type: floating point "
         "`1.5`, expected u32"},
        {"get_recent_activity", R"({"limit": 10.0})", false,
         "invalid args `limit` for command `get_recent_activity`: invalid type: floating point "
         "`10.0`, expected u32"},
        {"get_recent_activity", R"({"limit": "10"})", false,
         "invalid args `limit` for command `get_recent_activity`: invalid type: string \"10\", "
         "expected u32"},
        {"get_file_names", R"({"fileIds": ["a", "b"]})", true, R"(["a","b"])"},
        {"get_file_names", R"({"fileIds": ["a", 1]})", false,
         "invalid args `fileIds` for command `get_file_names`: invalid type: integer `1`, "
         "expected a string"},
        {"get_file_names", R"({"fileIds": {}})", false,
         "invalid args `fileIds` for command `get_file_names`: invalid type: map, expected a "
         "sequence"},
        {"resolve_conflict", R"({"resolution": "skip"})", false,
         "command resolve_conflict missing required key fileId"},
        {"resolve_conflict", R"({"fileId": "f"})", false,
         "command resolve_conflict missing required key resolution"},
        {"resolve_conflict", R"({"fileId": "f", "resolution": "skip"})", true, R"("f:skip")"},
        {"print_upload_file", R"({"request": {"fileName": "a.pdf"}})", false,
         "invalid args `request` for command `print_upload_file`: missing field `filePath`"},
        {"print_upload_file", R"({"request": []})", false,
         "invalid args `request` for command `print_upload_file`: invalid type: sequence, "
         "expected struct PrintUploadRequest"},
        {"print_upload_file", R"({"request": {"filePath": "/p/a.pdf", "fileName": "a.pdf"}})", true,
         R"("/p/a.pdf")"},
    };
    int expected_runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        AnswerRecorder recorder;
        // Refused arguments still count as handled: the name was found, and the error is the
        // answer.
        ASSERT_TRUE(dispatcher()(c.command, json::parse(c.args), recorder.responder(c.command)));
        ASSERT_TRUE(recorder.wait_for(1));
        const Delivery delivery = recorder.deliveries().at(0);
        EXPECT_EQ(delivery.ok, c.ok);
        EXPECT_EQ(delivery.text, c.answer);
        if (c.ok) ++expected_runs;
        // The body counts before it answers, so the count is up to date once the answer is here.
        // It must rise by one for accepted arguments and stay put for refused ones.
        EXPECT_EQ(body_runs, expected_runs) << "a body ran for refused arguments";
    }
}

TEST_F(DispatcherTest, CommandsWithoutAResultAnswerNullAndFailuresAnswerTheirText) {
    registry->add("unpin_file", {arg<std::string>("fileId")},
                  [](const CommandContext& c) -> Result<void, std::string> {
                      if (c.args().get<std::string>("fileId") == "gone") {
                          return make_unexpected("File not found: gone");
                      }
                      return {};
                  });
    // A command added with add() does not run until the cell holds a state, so it is set before
    // the invocations.
    cell->set(state);
    const CommandDispatcher dispatch = dispatcher();
    // The responders are labelled ok and failed instead of unpin_file, so that by_command() keeps
    // both answers of the one command.
    ASSERT_TRUE(dispatch("unpin_file", {{"fileId", "f1"}}, answers.responder("ok")));
    ASSERT_TRUE(dispatch("unpin_file", {{"fileId", "gone"}}, answers.responder("failed")));
    drain();

    auto found = by_command();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_TRUE(found["ok"].ok);
    EXPECT_EQ(found["ok"].text, "null");
    EXPECT_FALSE(found["failed"].ok);
    EXPECT_EQ(found["failed"].text, "File not found: gone");
}

TEST_F(DispatcherTest, ABodyThatThrowsIsAnsweredExactlyOnceWithAnErrorText) {
    registry->add_stateless("explode", {}, [](const CommandContext&) -> CommandResult {
        throw std::runtime_error("index out of range");
    });
    // Throws something that is not a std::exception, so there is no what() to quote and the text
    // says unknown error.
    registry->add_stateless("explode_oddly", {},
                            [](const CommandContext&) -> CommandResult { throw 42; });
    ASSERT_TRUE(invoke("explode", json::object()));
    ASSERT_TRUE(invoke("explode_oddly", json::object()));
    drain();

    const auto deliveries = answers.deliveries();
    ASSERT_EQ(deliveries.size(), 2u) << "one answer per invocation, no fallback answer on top";
    auto found = by_command();
    EXPECT_FALSE(found["explode"].ok);
    EXPECT_EQ(found["explode"].text, "Command explode failed: index out of range");
    EXPECT_FALSE(found["explode_oddly"].ok);
    EXPECT_EQ(found["explode_oddly"].text, "Command explode_oddly failed: unknown error");
}

TEST_F(DispatcherTest, ConcurrentInvocationsAreEachAnsweredOnceWithTheirOwnResult) {
    registry->add("echo", {arg<std::uint32_t>("n")}, [](const CommandContext& c) -> CommandResult {
        if (c.state_ptr() == nullptr) return make_unexpected("no state");
        return ResultJson(c.args().get<std::uint32_t>("n"));
    });
    cell->set(state);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    {
        // The jthreads join at the end of this block, so no caller can still be dispatching when
        // drain() destroys the runtime, which their dispatchers do not own.
        std::vector<std::jthread> callers;
        for (int t = 0; t < kThreads; ++t) {
            callers.emplace_back([this, t] {
                const CommandDispatcher dispatch = dispatcher();
                for (int i = 0; i < kPerThread; ++i) {
                    // Gives each invocation its own number from 0 to 399, for example 2 * 100 + 7
                    // = 207. It is both the argument and the responder's label, so an answer that
                    // reaches the wrong invocation has a text that differs from its label.
                    const int n = t * kPerThread + i;
                    // Parsed from text, as the host does.
                    dispatch("echo", json::parse(fmt::format(R"({{"n": {}}})", n)),
                             answers.responder(std::to_string(n)));
                }
            });
        }
    }
    drain();

    const auto deliveries = answers.deliveries();
    ASSERT_EQ(deliveries.size(), std::size_t{kThreads * kPerThread});
    std::set<std::string> seen;
    for (const Delivery& delivery : deliveries) {
        EXPECT_TRUE(delivery.ok) << delivery.text;
        EXPECT_EQ(delivery.text, delivery.command) << "an answer went to the wrong invocation";
        EXPECT_TRUE(seen.insert(delivery.command).second) << delivery.command << " answered twice";
    }
}

TEST_F(DispatcherTest, ASlowCommandDoesNotHoldUpOthers) {
    // If an assertion ends the test early, destroying the promise also makes the future ready, so
    // the blocked bodies can finish.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    registry->add_stateless("slow", {}, [released](const CommandContext&) -> CommandResult {
        released.wait();
        return ResultJson("slow");
    });
    // Despite its name it is not registered with Work::quick, so it shares the blocking pool with
    // the slow ones, which leave two of the four threads free.
    registry->add_stateless(
        "quick", {}, [](const CommandContext&) -> CommandResult { return ResultJson("quick"); });

    ASSERT_TRUE(invoke("slow", json::object()));
    ASSERT_TRUE(invoke("slow", json::object()));
    ASSERT_TRUE(invoke("quick", json::object()));
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_EQ(answers.deliveries().at(0).text, "\"quick\"");

    // Has to come before drain(), which waits for the tasks to end and would otherwise block on
    // the slow bodies.
    release.set_value();
    drain();
    EXPECT_EQ(answers.deliveries().size(), 3u);
}

TEST_F(DispatcherTest, CommandsNeedingTheStateWaitForTheSetUpWhileOthersAnswer) {
    register_bridge_commands(*registry, [] { return true; });
    std::atomic<int> auth_runs{0};
    registry->add("get_auth_state", {}, [&](const CommandContext& c) -> CommandResult {
        ++auth_runs;
        return ResultJson(c.state_ptr() == state);
    });
    registry->add_stateless("start_auth", {}, [](const CommandContext&) -> CommandResult {
        return ResultJson("pkce");
    });

    // The cell is still empty here, so this invocation is accepted but its body is held back until
    // the state is set.
    ASSERT_TRUE(invoke("get_auth_state", json::object()));
    ASSERT_TRUE(invoke("start_auth", json::object()));

    // Answered on the invoking thread, before this call returns, without a task.
    Responder on_demand = answers.responder("is_on_demand_supported");
    ASSERT_TRUE(dispatcher()("is_on_demand_supported", json::object(), on_demand));
    EXPECT_TRUE(on_demand.answered());

    ASSERT_TRUE(answers.wait_for(2));
    auto early = by_command();
    EXPECT_EQ(early.count("get_auth_state"), 0u);
    EXPECT_EQ(early["start_auth"].text, "\"pkce\"");
    EXPECT_EQ(early["is_on_demand_supported"].text, "true");
    EXPECT_EQ(early["is_on_demand_supported"].thread, std::this_thread::get_id());
    EXPECT_EQ(auth_runs, 0);

    // Setting the state lets the first get_auth_state go on, and the second finds it already
    // there; both runs are counted at the end.
    cell->set(state);
    ASSERT_TRUE(invoke("get_auth_state", json::object()));
    drain();
    const auto deliveries = answers.deliveries();
    ASSERT_EQ(deliveries.size(), 4u);
    for (const Delivery& delivery : deliveries) {
        if (delivery.command != "get_auth_state") continue;
        EXPECT_TRUE(delivery.ok);
        EXPECT_EQ(delivery.text, "true") << "the body did not receive the stored state";
    }
    EXPECT_EQ(auth_runs, 2);
}

TEST_F(DispatcherTest, OnDemandSupportIsFalseUntilTheDriveSuppliesAProbe) {
    // The empty probe makes the command answer false. The runtime is handed over with ownership
    // here, which works because this test does not call drain().
    const CommandDispatcher dispatch(build_command_registry({}), cell, runtime);
    ASSERT_TRUE(dispatch("is_on_demand_supported", json::object(),
                         answers.responder("is_on_demand_supported")));
    ASSERT_EQ(answers.deliveries().size(), 1u);
    EXPECT_EQ(answers.deliveries()[0].text, "false");
    EXPECT_EQ(answers.deliveries()[0].thread, std::this_thread::get_id()) << "no task expected";
}

// Waiting work fills the blocking pool; a quick command still runs at once on the quick pool.
TEST_F(DispatcherTest, QuickCommandsAnswerWhileWaitingOnesFillTheBlockingPool) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    registry->add_stateless("wait", {}, [released](const CommandContext&) -> CommandResult {
        released.wait();
        return ResultJson("waited");
    });
    // Work::quick sends it to the other pool; in the blocking pool it would queue behind the eight
    // waiting commands and the wait for one answer would time out.
    registry->add_stateless(
        "settings", {}, [](const CommandContext&) -> CommandResult { return ResultJson("quick"); },
        Work::quick);

    for (int i = 0; i < 8; ++i) ASSERT_TRUE(invoke("wait", json::object()));  // 4 run, 4 queue
    ASSERT_TRUE(invoke("settings", json::object()));
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_EQ(answers.deliveries().at(0).command, "settings");

    release.set_value();
    drain();
    EXPECT_EQ(answers.deliveries().size(), 9u);
}

TEST_F(DispatcherTest, ShutdownStopsRunningCommandsDropsQueuedOnesAndRefusesNewOnes) {
    register_bridge_commands(*registry, [] { return true; });
    std::atomic<int> started{0};
    registry->add_stateless("wait", {}, [&started](const CommandContext& c) -> CommandResult {
        ++started;
        // sleep_for returns true when the whole hour has passed and false when the stop request
        // wakes it, so the text tells how the body ended.
        if (sleep_for(c.stop(), std::chrono::hours(1))) return ResultJson("slept");
        return make_unexpected(std::string("stopped"));
    });

    for (int i = 0; i < 6; ++i) ASSERT_TRUE(invoke("wait", json::object()));  // 4 run, 2 queue
    // Shutting down before all four threads have picked up a command would shift the split between
    // stopped and refused, so the test waits until four have started. The deadline turns a hang
    // into a failed assertion.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(started, 4);

    // Unlike drain(), this leaves the Runtime object in place, so the dispatchers made below still
    // have a valid pointer. It returns true if the running bodies ended within the 10 seconds, far
    // short of their one-hour sleep.
    EXPECT_TRUE(runtime->shutdown(std::chrono::seconds(10)))
        << "the running commands did not end on the stop request";
    EXPECT_EQ(started, 4) << "a queued command ran after the shutdown";
    int stopped = 0;
    int refused = 0;
    for (const Delivery& delivery : answers.deliveries()) {
        EXPECT_FALSE(delivery.ok);
        stopped += delivery.text == "stopped";
        refused += delivery.text == shutting_down_text("wait");
    }
    EXPECT_EQ(stopped, 4);
    EXPECT_EQ(refused, 2);

    // From now on every invocation is answered at once, immediate commands too.
    for (const char* name : {"wait", "is_on_demand_supported"}) {
        // Before the shutdown is_on_demand_supported is answered on the calling thread without a
        // task, so its refusal shows that this path checks for the shutdown too.
        Responder late = answers.responder(name);
        ASSERT_TRUE(dispatcher()(name, json::object(), late));
        ASSERT_TRUE(late.answered());
        EXPECT_EQ(answers.deliveries().back().text, shutting_down_text(name));
    }
    EXPECT_EQ(started, 4);
    // The checks above compare with shutting_down_text() itself, so the wording is fixed here.
    EXPECT_EQ(shutting_down_text("wait"),
              "Command wait was not run: Quorvy Desktop is shutting down");
}

}  // namespace
}  // namespace quorvy::commands
