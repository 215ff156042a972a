// Agent settings: the defaults, validation with its exact problem texts, the
// lenient load, the strict atomic save, a new project's settings from the
// chosen agents, and resolving each role's agent.
//
// The programs are stand-ins with the real programs' names, labels, efforts
// and presets, so the tests do not depend on the real adapters or on which
// programs are installed.

#include "agent_settings/agent_settings.hpp"

#include "json_text.hpp"
#include "support/fake_adapter.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

namespace zarv::agent_settings {
namespace {

namespace fs = std::filesystem;
using adapters::base::ModelEffort;
using testing::IsolatedTest;
using testing::read_file;
using testing::write_file;

// A program with the facts the settings read of it.
class Program : public testing::FakeAdapter {
public:
    // A FakeAdapter that returns fixed efforts, ZUZ preset, per-level presets and APM permission,
    // so defaults and validation can be checked against known values.
    Program(std::string name, std::string label, std::vector<std::string> efforts,
            std::pair<std::string, std::string> zuz, std::map<std::string, ModelEffort> presets,
            std::string apm_permission)
        : FakeAdapter(std::move(name), std::move(label)),
          efforts_(std::move(efforts)),
          zuz_(std::move(zuz)),
          presets_(std::move(presets)),
          apm_(std::move(apm_permission)) {}

    std::vector<std::string> efforts() const override { return efforts_; }
    std::pair<std::string, std::string> zuz_preset() const override { return zuz_; }
    // map::at throws std::out_of_range for a level missing from presets_; each fixture program
    // lists low, medium, high and extreme.
    ModelEffort preset(std::string_view level) const override { return presets_.at(std::string(level)); }
    // This is the permission resolve_apm hands out: claude's is sandbox, the others' full.
    std::string_view apm_permission() const override { return apm_; }

private:
    std::vector<std::string> efforts_;
    std::pair<std::string, std::string> zuz_;
    std::map<std::string, ModelEffort> presets_;
    std::string apm_;
};

// Builds a ModelEffort from two literals; the defaults test dereferences its members, so both hold
// optional strings.
ModelEffort me(const char* model, const char* effort) { return {std::string(model), std::string(effort)}; }

// Parses with json_text, the module whose dump gives the one-line form that every comparison here
// uses.
Json js(std::string_view text) { return json_text::parse(text); }

class SettingsTest : public IsolatedTest {
protected:
    // claude's high preset is opus at medium effort, and its efforts include xhigh and max, which
    // codex and agy lack.
    Program claude{"claude",
                   "Claude Code",
                   {"low", "medium", "high", "xhigh", "max"},
                   {"sonnet", "medium"},
                   {{"low", me("sonnet", "low")},
                    {"medium", me("sonnet", "medium")},
                    {"high", me("opus", "medium")},
                    {"extreme", me("opus", "high")}},
                   "sandbox"};
    Program codex{"codex",
                  "Codex",
                  {"low", "medium", "high"},
                  {"gpt-6-sol", "medium"},
                  {{"low", me("gpt-6-luna", "medium")},
                   {"medium", me("gpt-6-sol", "low")},
                   {"high", me("gpt-6-sol", "high")},
                   {"extreme", me("gpt-6-sol", "high")}},
                  "full"};
    Program agy{"agy",
                "agy",
                {"low", "medium", "high"},
                {"gemini-3.8-flash", "medium"},
                {{"low", me("gemini-3.8-flash", "medium")},
                 {"medium", me("gemini-3.8-flash", "medium")},
                 {"high", me("gemini-3.8-flash", "high")},
                 {"extreme", me("gemini-3.8-flash", "high")}},
                "full"};

    // The ZUZ program of the last project made with chosen agents.
    std::optional<std::string> remembered;

    // Hands the detail functions these three programs and a default picker instead of the
    // registry, so no real adapter or installed program is consulted.
    detail::Programs programs() {
        detail::Programs out;
        out.known = {&claude, &codex, &agy};
        // remembered is read when the picker is called, not when programs() runs. The picker
        // returns the remembered program if it is among the candidates, else the first candidate,
        // else nullptr.
        out.pick_default = [this](const Usable& candidates) -> const adapters::Adapter* {
            for (const adapters::Adapter* candidate : candidates)
                if (remembered && candidate->name() == *remembered) return candidate;
            return candidates.empty() ? nullptr : candidates.front();
        };
        return out;
    }

    // Lists every fixture program with claude first, so with nothing remembered claude is the
    // default.
    Usable all() { return {&claude, &codex, &agy}; }

    detail::Cleaned clean(const Json& data, const Usable& usable) {
        return detail::clean(data, usable, programs());
    }
    Json defaults(const Usable& usable) { return detail::defaults(usable, programs()); }

    // The base SetUp runs first so root() is ready; .zarv is made because save writes only into an
    // existing one.
    void SetUp() override {
        IsolatedTest::SetUp();
        project = root() / "proj";
        fs::create_directories(project / ".zarv");
    }

    fs::path project;
};

// The settings of a project with no usable program, as one line.
const std::string NO_PROGRAM_DEFAULTS =
    R"({"zuz": {"cli": null, "model": null, "effort": null, "permission": "full"}, )"
    R"("workers": {"rows": {"low": {"cli": null, "model": null, "effort": null}, )"
    R"("medium": {"cli": null, "model": null, "effort": null}, "high": {"cli": null, "model": null, "effort": null}, )"
    R"("extreme": {"cli": null, "model": null, "effort": null}}, "cap": 3}, "qa": {"threshold": "medium"}, )"
    R"("review": {"on": true}, "notify_zuz": {"on": true}})";

// ---- the file and its defaults ------------------------------------------------------------

TEST_F(SettingsTest, PathIsBesideTheDatabaseWithoutResolvingTheRoot) {
    // The path is only joined, never resolved, so a relative project gives a relative path.
    EXPECT_EQ(path("proj"), fs::path("proj/.zarv/agents.json"));
    EXPECT_EQ(path(project), project / ".zarv" / "agents.json");
}

TEST_F(SettingsTest, DefaultsWithoutAUsableProgramNameNoProgram) {
    // Even a remembered choice names nothing when no program is usable.
    remembered = "codex";
    // pick_default gets no candidates, so remembered cannot name anything.
    EXPECT_EQ(json_text::dump(defaults({})), NO_PROGRAM_DEFAULTS);
    // The registry's own defaults with an empty list are the same.
    EXPECT_EQ(json_text::dump(agent_settings::defaults({})), NO_PROGRAM_DEFAULTS);
}

TEST_F(SettingsTest, DefaultsPutTheDefaultProgramOnZuzAndEveryRow) {
    struct Case {
        std::optional<std::string> remembered;
        Usable usable;
        std::string expected;
    };
    // A remembered program that is usable is chosen. If the remembered one is unusable, or nothing
    // is remembered, the first usable program is chosen.
    std::vector<Case> cases = {
        {"codex", {&claude, &codex}, "codex"},
        {"agy", {&claude, &codex}, "claude"},  // remembered but not usable
        {std::nullopt, {&codex, &agy}, "codex"},
        {"agy", {&codex, &agy}, "agy"},
    };
    for (const Case& c : cases) {
        remembered = c.remembered;
        Json settings = defaults(c.usable);
        const Program& program = c.expected == "claude" ? claude : c.expected == "codex" ? codex : agy;
        // ZUZ takes the program's zuz_preset and always permission full, even for claude, whose
        // apm_permission is sandbox.
        auto [zuz_model, zuz_effort] = program.zuz_preset();
        EXPECT_EQ(settings["zuz"], (Json{{"cli", c.expected}, {"model", zuz_model}, {"effort", zuz_effort},
                                         {"permission", "full"}}))
            << c.expected;
        for (std::string_view level : db::COMPLEXITIES) {
            // Each worker row takes the program's preset for its own level, so claude's high row
            // is opus at medium.
            auto [model, effort] = program.preset(level);
            EXPECT_EQ(settings["workers"]["rows"][std::string(level)],
                      (Json{{"cli", c.expected}, {"model", *model}, {"effort", *effort}}))
                << c.expected << " " << level;
        }
        // Defaults have no apm part and no qa or review row; those roles run on ZUZ's row when
        // resolved.
        EXPECT_FALSE(settings.contains("apm"));
        EXPECT_FALSE(settings["qa"].contains("row"));
        EXPECT_FALSE(settings["review"].contains("row"));
    }
}

TEST_F(SettingsTest, DefaultKeyOrder) {
    Json settings = defaults({&claude});
    std::vector<std::string> keys;
    // ordered_json iterates in insertion order, so this is the key order the file will have.
    for (auto it = settings.begin(); it != settings.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"zuz", "workers", "qa", "review", "notify_zuz"}));
    EXPECT_EQ(json_text::dump(settings["zuz"]),
              R"({"cli": "claude", "model": "sonnet", "effort": "medium", "permission": "full"})");
}

// ---- validation -----------------------------------------------------------------------------

TEST_F(SettingsTest, AnythingButAnObjectReadsAsTheDefaults) {
    // Any top-level value that is not an object, scalar or array, gives the whole defaults and
    // exactly one problem.
    for (const char* text : {"[]", "[1, 2]", "\"x\"", "5", "2.5", "null", "true"}) {
        detail::Cleaned cleaned = clean(js(text), all());
        EXPECT_EQ(cleaned.settings, defaults(all())) << text;
        EXPECT_EQ(cleaned.problems, (detail::Problems{"not a JSON object"})) << text;
    }
}

TEST_F(SettingsTest, AnEmptyObjectReadsAsTheDefaultsWithoutProblem) {
    // Missing parts are filled silently: an empty object reads as the defaults with no problem.
    detail::Cleaned cleaned = clean(Json::object(), all());
    EXPECT_EQ(json_text::dump(cleaned.settings), json_text::dump(defaults(all())));
    EXPECT_TRUE(cleaned.problems.empty());
}

TEST_F(SettingsTest, UnknownKeysAreDroppedSilently) {
    // Unknown keys are dropped at every level, including the row named huge, which is not a level.
    // The missing medium, high and extreme rows come from claude's presets, claude being the
    // default, and low keeps its null effort. Model names are not checked against any list, so m
    // stays.
    Json data = js(R"({"extra": 1,
        "zuz": {"cli": "codex", "model": "m", "effort": "low", "permission": "sandbox", "colour": "red"},
        "workers": {"rows": {"low": {"cli": "agy", "model": "g", "effort": null, "x": 1}, "huge": {"cli": "claude"}},
                    "cap": 4, "y": 2},
        "qa": {"threshold": "never", "z": 3}, "review": {"on": false, "w": 4}, "notify_zuz": {"on": false, "v": 5}})");
    detail::Cleaned cleaned = clean(data, all());
    EXPECT_TRUE(cleaned.problems.empty());
    EXPECT_EQ(json_text::dump(cleaned.settings),
              R"({"zuz": {"cli": "codex", "model": "m", "effort": "low", "permission": "sandbox"}, )"
              R"("workers": {"rows": {"low": {"cli": "agy", "model": "g", "effort": null}, )"
              R"("medium": {"cli": "claude", "model": "sonnet", "effort": "medium"}, )"
              R"("high": {"cli": "claude", "model": "opus", "effort": "medium"}, )"
              R"("extreme": {"cli": "claude", "model": "opus", "effort": "high"}}, "cap": 4}, )"
              R"("qa": {"threshold": "never"}, "review": {"on": false}, "notify_zuz": {"on": false}})");
}

// One part given at a time (claude usable and the default program): what the
// part becomes and the whole problem text.  Cleaning the result again
// changes nothing and reports nothing.
TEST_F(SettingsTest, SinglePartsCleanToTheirReplacementWithTheExactProblem) {
    // pointer is a JSON Pointer into the cleaned settings; the literal absent means the member
    // must not exist at all.
    struct Case {
        const char* given;     // the whole file
        const char* pointer;   // the part to look at
        const char* cleaned;   // what that part becomes ("absent": no such member)
        const char* problem;   // "" for none
    };
    // A zuz with a null or unknown cli, or zuz itself null, takes the default program's preset. An
    // effort is checked against the program finally chosen, so max survives on claude after cli 7.
    // A worker row whose model is null, empty or not a string is replaced whole by its level's
    // preset, while the row {cli: gemini} comes out all null. Values in problems are quoted as
    // Python's repr would: 'x', None, True, 3.0, 1e+16.
    const Case cases[] = {
        {R"({"zuz": {"cli": null}})", "/zuz",
         R"({"cli": "claude", "model": "sonnet", "effort": "medium", "permission": "full"})", ""},
        {R"({"zuz": {"cli": "Claude"}})", "/zuz",
         R"({"cli": "claude", "model": "sonnet", "effort": "medium", "permission": "full"})",
         "zuz.cli: unknown CLI 'Claude'"},
        {R"({"zuz": {"cli": "agy"}})", "/zuz",
         R"({"cli": "agy", "model": "gemini-3.8-flash", "effort": "medium", "permission": "full"})", ""},
        {R"({"zuz": {"cli": "codex", "model": "gpt-6-sol", "effort": "xhigh"}})", "/zuz",
         R"({"cli": "codex", "model": "gpt-6-sol", "effort": null, "permission": "full"})",
         "zuz.effort: 'xhigh' is not one of low, medium, high"},
        {R"({"zuz": {"cli": "claude", "model": "  opus \t"}})", "/zuz/model", R"("opus")", ""},
        {R"({"zuz": {"permission": "admin"}})", "/zuz/permission", R"("full")",
         "zuz.permission: 'admin' is not one of ('sandbox', 'full')"},
        {R"({"zuz": {"permission": null}})", "/zuz/permission", R"("full")",
         "zuz.permission: None is not one of ('sandbox', 'full')"},
        {R"({"zuz": null})", "/zuz",
         R"({"cli": "claude", "model": "sonnet", "effort": "medium", "permission": "full"})",
         "zuz: not an object"},
        {R"({"zuz": {"cli": 7, "effort": "max"}})", "/zuz",
         R"({"cli": "claude", "model": "sonnet", "effort": "max", "permission": "full"})",
         "zuz.cli: unknown CLI 7"},
        {R"({"workers": {"rows": {"high": {"cli": "claude", "model": null, "effort": "max"}}}})",
         "/workers/rows/high", R"({"cli": "claude", "model": "opus", "effort": "medium"})",
         "workers.rows.high.model: none set; every agent runs on a named model"},
        {R"({"workers": {"rows": {"high": {"cli": "claude", "model": "", "effort": "max"}}}})",
         "/workers/rows/high", R"({"cli": "claude", "model": "opus", "effort": "medium"})",
         "workers.rows.high.model: not a model name"},
        {R"({"workers": {"rows": {"high": {"cli": "claude", "model": 5, "effort": "bogus"}}}})",
         "/workers/rows/high", R"({"cli": "claude", "model": "opus", "effort": "medium"})",
         "workers.rows.high.model: not a model name"},
        {R"({"workers": {"rows": {"low": {"cli": "claude", "effort": "max"}}}})", "/workers/rows/low",
         R"({"cli": "claude", "model": "sonnet", "effort": "max"})", ""},
        {R"({"workers": {"rows": {"low": {"cli": "claude", "effort": null}}}})", "/workers/rows/low",
         R"({"cli": "claude", "model": "sonnet", "effort": null})", ""},
        {R"({"workers": {"rows": {"low": {"cli": "claude", "effort": "huge"}}}})", "/workers/rows/low",
         R"({"cli": "claude", "model": "sonnet", "effort": null})",
         "workers.rows.low.effort: 'huge' is not one of low, medium, high, xhigh, max"},
        {R"({"workers": {"rows": {"low": {"cli": "claude", "model": "opus"}}}})", "/workers/rows/low",
         R"({"cli": "claude", "model": "opus", "effort": null})", ""},
        {R"({"workers": {"rows": {"low": {"model": "opus", "effort": "high"}}}})", "/workers/rows/low",
         R"({"cli": null, "model": "opus", "effort": null})", "workers.rows.low.effort: 'high' is not one of (none)"},
        {R"({"workers": {"rows": {"low": {"cli": "gemini"}}}})", "/workers/rows/low",
         R"({"cli": null, "model": null, "effort": null})", "workers.rows.low.cli: unknown CLI 'gemini'"},
        {R"({"workers": {"rows": {"low": {"cli": null, "model": "  "}}}})", "/workers/rows/low",
         R"({"cli": null, "model": null, "effort": null})", "workers.rows.low.model: not a model name"},
        {R"({"workers": {"rows": {"low": "x"}}})", "/workers/rows/low",
         R"({"cli": "claude", "model": "sonnet", "effort": "low"})", "workers.rows.low: not an object"},
        {R"({"workers": {"rows": {"low": null}}})", "/workers/rows/low",
         R"({"cli": "claude", "model": "sonnet", "effort": "low"})", ""},
        {R"({"workers": {"rows": []}})", "/workers/rows/low",
         R"({"cli": "claude", "model": "sonnet", "effort": "low"})", "workers.rows: not an object"},
        {R"({"workers": 3})", "/workers/cap", "3", "workers: not an object"},
        {R"({"workers": {"cap": 1}})", "/workers/cap", "1", ""},
        {R"({"workers": {"cap": 10}})", "/workers/cap", "10", ""},
        {R"({"workers": {"cap": true}})", "/workers/cap", "3", "workers.cap: True is not a whole number from 1 to 10"},
        {R"({"workers": {"cap": 3.0}})", "/workers/cap", "3", "workers.cap: 3.0 is not a whole number from 1 to 10"},
        {R"({"workers": {"cap": 0}})", "/workers/cap", "3", "workers.cap: 0 is not a whole number from 1 to 10"},
        {R"({"workers": {"cap": 11}})", "/workers/cap", "3", "workers.cap: 11 is not a whole number from 1 to 10"},
        {R"({"workers": {"cap": -2}})", "/workers/cap", "3", "workers.cap: -2 is not a whole number from 1 to 10"},
        {R"({"workers": {"cap": 2.5}})", "/workers/cap", "3", "workers.cap: 2.5 is not a whole number from 1 to 10"},
        {R"({"workers": {"cap": 1e16}})", "/workers/cap", "3",
         "workers.cap: 1e+16 is not a whole number from 1 to 10"},
        {R"({"workers": {"cap": "5"}})", "/workers/cap", "3", "workers.cap: '5' is not a whole number from 1 to 10"},
        {R"({"workers": {"cap": null}})", "/workers/cap", "3", "workers.cap: None is not a whole number from 1 to 10"},
        {R"({"apm": {}})", "/apm", "absent", "apm.cli: none set"},
        {R"({"apm": null})", "/apm", "absent", "apm: not an object"},
        {R"({"apm": {"cli": "gemini"}})", "/apm", "absent", "apm.cli: unknown CLI 'gemini'"},
        {R"({"apm": {"cli": "agy"}})", "/apm",
         R"({"cli": "agy", "model": "gemini-3.8-flash", "effort": "medium"})", ""},
        {R"({"qa": {"threshold": "never", "row": {"cli": "codex", "model": "gpt-6-sol"}}})", "/qa",
         R"({"threshold": "never", "row": {"cli": "codex", "model": "gpt-6-sol", "effort": null}})", ""},
        {R"({"qa": {"threshold": "High"}})", "/qa", R"({"threshold": "medium"})",
         "qa.threshold: 'High' is not one of low, medium, high, extreme, never"},
        {R"({"qa": {"row": [1, "a'b"]}})", "/qa", R"({"threshold": "medium"})", "qa.row: not an object"},
        {R"({"qa": "high"})", "/qa", R"({"threshold": "medium"})", "qa: not an object"},
        {R"({"review": {"on": 1}})", "/review", R"({"on": true})", "review.on: 1 is not true or false"},
        {R"({"review": {"on": "true"}})", "/review", R"({"on": true})", "review.on: 'true' is not true or false"},
        {R"({"review": {"on": false, "row": {"cli": null}}})", "/review", R"({"on": false})",
         "review.row.cli: none set"},
        {R"({"review": []})", "/review", R"({"on": true})", "review: not an object"},
        {R"({"notify_zuz": {"on": false}})", "/notify_zuz", R"({"on": false})", ""},
        {R"({"notify_zuz": {"on": {"a": "it's"}}})", "/notify_zuz", R"({"on": true})",
         R"(notify_zuz.on: {'a': "it's"} is not true or false)"},
        {R"({"notify_zuz": null})", "/notify_zuz", R"({"on": true})", "notify_zuz: not an object"},
    };
    // In a row, a given effort with no model keeps the effort and takes the preset's model, and a
    // given model with no effort leaves effort null. A row without cli keeps its model but has no
    // efforts to accept, shown as (none). A null row is refilled silently, while a non-object row
    // is refilled with a problem.
    for (const Case& c : cases) {
        // workers.cap must be a JSON integer from 1 to 10. true, 3.0, 2.5, 1e16, a string or null
        // falls back to 3 with a problem, and workers that is not an object keeps the default cap.
        SCOPED_TRACE(c.given);
        // Only claude is usable, so it is the default that replaces refused parts.
        detail::Cleaned cleaned = clean(js(c.given), {&claude});
        Json::json_pointer pointer(c.pointer);
        if (std::string(c.cleaned) == "absent") {
            // apm exists only when it holds a known cli. An empty, null or unknown apm is dropped
            // with its problem, and a valid one is filled from its program's preset even when that
            // program is not usable.
            EXPECT_FALSE(cleaned.settings.contains(pointer));
        } else {
            // qa and review keep a row only when it is an object with a cli. A review row with a
            // null cli is dropped with its problem while on stays false, and qa's row gains a null
            // effort.
            ASSERT_TRUE(cleaned.settings.contains(pointer));
            // Dumped text is compared, not Json values, so key order counts as well.
            EXPECT_EQ(json_text::dump(cleaned.settings[pointer]), json_text::dump(js(c.cleaned)));
        }
        detail::Problems expected;
        // An empty problem literal starts with its terminating NUL, so *c.problem is false and no
        // problem is expected.
        if (*c.problem) expected.push_back(c.problem);
        EXPECT_EQ(cleaned.problems, expected);

        // Cleaning the result again must change nothing and report nothing, so every replacement
        // is itself valid.
        detail::Cleaned again = clean(cleaned.settings, {&claude});
        EXPECT_EQ(json_text::dump(again.settings), json_text::dump(cleaned.settings));
        EXPECT_TRUE(again.problems.empty());
    }
}

TEST_F(SettingsTest, ProblemsComeInTheOrderOfTheParts) {
    // The file lists the parts in reverse, yet the problems follow the fixed order zuz, workers,
    // apm, qa, review, notify_zuz. Within a part they follow its own field order, with rows in
    // level order, low before extreme, and cap after the rows.
    Json data = js(R"({"notify_zuz": {"on": 0}, "review": {"row": {}, "on": null}, "qa": {"row": 1, "threshold": 2},
        "apm": [], "workers": {"cap": 0, "rows": {"extreme": {"cli": "x"}, "low": {"effort": "e", "model": 1, "cli": "y"}}},
        "zuz": {"permission": "p", "effort": "e", "model": "", "cli": "z"}})");
    detail::Cleaned cleaned = clean(data, all());
    // Row low's effort is checked against (none) because its unknown cli y leaves it with no
    // program; review's empty row reports its missing cli.
    EXPECT_EQ(cleaned.problems, (detail::Problems{
                                    "zuz.cli: unknown CLI 'z'",
                                    "zuz.model: not a model name",
                                    "zuz.permission: 'p' is not one of ('sandbox', 'full')",
                                    "workers.rows.low.cli: unknown CLI 'y'",
                                    "workers.rows.low.model: not a model name",
                                    "workers.rows.low.effort: 'e' is not one of (none)",
                                    "workers.rows.extreme.cli: unknown CLI 'x'",
                                    "workers.cap: 0 is not a whole number from 1 to 10",
                                    "apm: not an object",
                                    "qa.threshold: 2 is not one of low, medium, high, extreme, never",
                                    "qa.row: not an object",
                                    "review.on: None is not true or false",
                                    "review.row.cli: none set",
                                    "notify_zuz.on: 0 is not true or false",
                                }));
    // The validated key order, with APM's row after the workers.
    Json with_apm = clean(js(R"({"notify_zuz": {}, "apm": {"cli": "codex"}, "zuz": {}})"), all()).settings;
    std::vector<std::string> keys;
    for (auto it = with_apm.begin(); it != with_apm.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"zuz", "workers", "apm", "qa", "review", "notify_zuz"}));
}

TEST_F(SettingsTest, CleaningLeavesTheGivenValueAlone) {
    Json data = js(R"({"zuz": {"cli": "codex", "model": " m "}, "workers": {"cap": 0}})");
    // clean takes the data by const reference and builds a new value; the copy shows that the
    // padded model and bad cap were left as given.
    Json copy = data;
    clean(data, all());
    EXPECT_EQ(data, copy);
}

// ---- load ------------------------------------------------------------------------------------

class LoadSaveTest : public SettingsTest {
protected:
    // These are bound to the fixture's project and programs(); file() is the path load and save
    // use.
    Loaded load(const Usable& usable) { return detail::load(project, usable, programs()); }
    Json save(const Json& data, const Usable& usable) { return detail::save(project, data, usable, programs()); }
    fs::path file() { return project / ".zarv" / "agents.json"; }

    // The names in .zarv/ other than the database's.
    std::vector<std::string> zarv_names() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(project / ".zarv")) names.push_back(entry.path().filename());
        // Directory order is unspecified, so names are sorted before comparing; any leftover
        // temporary would show up here.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(LoadSaveTest, NoFileReadsAsTheDefaultsWithoutALine) {
    // With no file there is no error line, and load creates nothing in .zarv.
    Loaded loaded = load({});
    EXPECT_EQ(json_text::dump(loaded.settings), NO_PROGRAM_DEFAULTS);
    EXPECT_EQ(loaded.error, std::nullopt);
    loaded = load(all());
    EXPECT_EQ(loaded.settings, defaults(all()));
    EXPECT_EQ(loaded.error, std::nullopt);
    // The registry's load, with no program asked about.
    Loaded plain = agent_settings::load(project, {});
    EXPECT_EQ(json_text::dump(plain.settings), NO_PROGRAM_DEFAULTS);
    EXPECT_EQ(plain.error, std::nullopt);
    EXPECT_TRUE(zarv_names().empty());
}

// The three forms of the log line, and none for a valid file.
TEST_F(LoadSaveTest, BrokenFilesReadAsTheDefaultsWithOneLine) {
    // p is the file path every line begins with. A parse failure reads 'is not valid JSON (...);
    // using the defaults', and a failure to read or decode reads ': ...; using the defaults'.
    // Validation problems are joined by '; ' and end with ' — using the defaults there'.
    const std::string p = file().string();
    struct Case {
        std::string content;
        std::string line_start;  // the line begins with this...
        std::string line_end;    // ...and ends with this ("" for no line)
    };
    // An empty file is invalid JSON here, not an empty object. In the deep case the outer brace is
    // one level and the first bracket sits at column 9, so the 256th bracket, at column 264, is
    // level 257, the first one refused.
    const std::vector<Case> cases = {
        {"", p + " is not valid JSON (", "); using the defaults"},
        {"{\"zuz\": ", p + " is not valid JSON (", "); using the defaults"},
        {"{} trailing", p + " is not valid JSON (", "); using the defaults"},
        {"{\"workers\": {\"cap\": 1e400}}", p + " is not valid JSON (parse error at line 1, column ",
         ": number overflow parsing '1e400'); using the defaults"},
        {"{\"zuz\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         p + " is not valid JSON (parse error at line 1, column 264: ", "nesting deeper than 256 levels); using the defaults"},
        {"[]", p + ": not a JSON object \u2014 using the defaults there", ""},
        {"null", p + ": not a JSON object \u2014 using the defaults there", ""},
        {"{\"zuz\": {\"cli\": \"\xff\"}}", p + ": ", "; using the defaults"},
        {"{\"workers\": {\"cap\": 0}, \"review\": {\"on\": \"no\"}}",
         p + ": workers.cap: 0 is not a whole number from 1 to 10; review.on: 'no' is not true or false"
             " \u2014 using the defaults there",
         ""},
        {"{\"workers\": {\"cap\": 5}}", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(file(), c.content);
        Loaded loaded = load({&claude});
        if (c.line_start.empty()) {
            EXPECT_EQ(loaded.error, std::nullopt);
            continue;
        }
        // ASSERT so that error is not dereferenced when absent.
        ASSERT_TRUE(loaded.error);
        EXPECT_TRUE(loaded.error->starts_with(c.line_start)) << *loaded.error;
        EXPECT_TRUE(loaded.error->ends_with(c.line_end)) << *loaded.error;
        // None of the broken cases holds a valid zuz, so zuz is the default in each.
        EXPECT_EQ(loaded.settings["zuz"], defaults({&claude})["zuz"]);
        // The broken file stays as it was.
        EXPECT_EQ(read_file(file()), c.content);
    }
}

TEST_F(LoadSaveTest, AnUnreadableFileReadsAsTheDefaultsWithTheSystemsError) {
    fs::create_directory(file());
    // A folder in the file's place gives the defaults and the system's own error text.
    Loaded loaded = load({&claude});
    EXPECT_EQ(loaded.settings, defaults({&claude}));
    EXPECT_EQ(loaded.error, file().string() + ": Is a directory; using the defaults");
}

TEST_F(LoadSaveTest, AValidZuzStaysWhenAnotherPartIsBroken) {
    write_file(file(), R"({"zuz": {"cli": "codex", "model": "gpt-6-luna", "effort": "high", "permission": "sandbox"},
                           "qa": {"threshold": "sometimes"}})");
    // codex is not usable now: the stored values stand all the same.
    Loaded loaded = load({&claude});
    // Only the broken qa part falls back; load does not check whether codex is usable.
    EXPECT_EQ(json_text::dump(loaded.settings["zuz"]),
              R"({"cli": "codex", "model": "gpt-6-luna", "effort": "high", "permission": "sandbox"})");
    EXPECT_EQ(loaded.settings["qa"], (Json{{"threshold", "medium"}}));
    EXPECT_EQ(loaded.error, file().string() +
                                ": qa.threshold: 'sometimes' is not one of low, medium, high, extreme, never"
                                " \u2014 using the defaults there");
}

// ---- save ------------------------------------------------------------------------------------

TEST_F(LoadSaveTest, SaveWritesTheFileInItsExactForm) {
    // The input is out of order and holds junk. The file comes out in the fixed key order with
    // junk dropped, missing rows filled from claude's presets, two-space indentation, non-ASCII
    // escaped and a final newline. apm on codex is kept although only claude is usable.
    Json data = js(R"({"notify_zuz": {"on": false}, "zuz": {"cli": "claude", "model": "caf\u00e9 \ud83d\ude00",
        "effort": "max", "permission": "sandbox"}, "apm": {"cli": "codex", "model": "gpt-6-sol", "effort": "low"},
        "workers": {"cap": 5, "rows": {"low": {"cli": "agy", "model": "g", "effort": null}}}, "junk": true})");
    Json saved = save(data, {&claude});
    const std::string expected =
        "{\n"
        "  \"zuz\": {\n"
        "    \"cli\": \"claude\",\n"
        "    \"model\": \"caf\\u00e9 \\ud83d\\ude00\",\n"
        "    \"effort\": \"max\",\n"
        "    \"permission\": \"sandbox\"\n"
        "  },\n"
        "  \"workers\": {\n"
        "    \"rows\": {\n"
        "      \"low\": {\n"
        "        \"cli\": \"agy\",\n"
        "        \"model\": \"g\",\n"
        "        \"effort\": null\n"
        "      },\n"
        "      \"medium\": {\n"
        "        \"cli\": \"claude\",\n"
        "        \"model\": \"sonnet\",\n"
        "        \"effort\": \"medium\"\n"
        "      },\n"
        "      \"high\": {\n"
        "        \"cli\": \"claude\",\n"
        "        \"model\": \"opus\",\n"
        "        \"effort\": \"medium\"\n"
        "      },\n"
        "      \"extreme\": {\n"
        "        \"cli\": \"claude\",\n"
        "        \"model\": \"opus\",\n"
        "        \"effort\": \"high\"\n"
        "      }\n"
        "    },\n"
        "    \"cap\": 5\n"
        "  },\n"
        "  \"apm\": {\n"
        "    \"cli\": \"codex\",\n"
        "    \"model\": \"gpt-6-sol\",\n"
        "    \"effort\": \"low\"\n"
        "  },\n"
        "  \"qa\": {\n"
        "    \"threshold\": \"medium\"\n"
        "  },\n"
        "  \"review\": {\n"
        "    \"on\": true\n"
        "  },\n"
        "  \"notify_zuz\": {\n"
        "    \"on\": false\n"
        "  }\n"
        "}\n";
    EXPECT_EQ(read_file(file()), expected);
    // save returns the settings it wrote, equal to parsing the file back.
    EXPECT_EQ(json_text::dump(saved), json_text::dump(json_text::parse(expected)));
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The file is written with mode 0600, and no temporary is left beside it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(zarv_names(), (std::vector<std::string>{"agents.json"}));

    // A following load gives the same map and no line.
    Loaded loaded = load({&claude});
    EXPECT_EQ(json_text::dump(loaded.settings), json_text::dump(saved));
    EXPECT_EQ(loaded.error, std::nullopt);
    // Saving what was loaded writes the same bytes.
    save(loaded.settings, {&claude});
    EXPECT_EQ(read_file(file()), expected);
}

TEST_F(LoadSaveTest, ARefusedSaveWritesNothing) {
    // A first save makes the file whose bytes the refused saves must leave alone.
    save(Json::object(), {&claude});
    const std::string before = read_file(file());
    try {
        save(js(R"({"workers": {"cap": 11}, "zuz": {"permission": "root"}})"), {&claude});
        FAIL() << "saved";
    } catch (const SettingsError& error) {
        // Every problem is reported at once, in part order, so zuz comes before workers even
        // though the input lists workers first.
        EXPECT_STREQ(error.what(),
                     "Invalid agent settings: zuz.permission: 'root' is not one of ('sandbox', 'full'); "
                     "workers.cap: 11 is not a whole number from 1 to 10.");
    }
    try {
        save(js("[]"), {&claude});
        FAIL() << "saved";
    } catch (const SettingsError& error) {
        EXPECT_STREQ(error.what(), "Invalid agent settings: not a JSON object.");
    }
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(zarv_names(), (std::vector<std::string>{"agents.json"}));
}

TEST_F(LoadSaveTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    // No .zarv folder: the temporary file cannot be made, and none is.
    fs::remove_all(project / ".zarv");
    // save does not create .zarv: the write fails with the system's error and the folder stays
    // absent.
    EXPECT_THROW(save(Json::object(), {}), std::system_error);
    EXPECT_FALSE(fs::exists(project / ".zarv"));

    // A folder in the file's place: the rename fails after the write.
    fs::create_directories(file() / "inside");
    // The non-empty folder at the file's path makes the rename fail. The temporary is removed, so
    // agents.json is the only name in .zarv.
    EXPECT_THROW(save(Json::object(), {}), std::system_error);
    EXPECT_EQ(zarv_names(), (std::vector<std::string>{"agents.json"}));
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

TEST_F(LoadSaveTest, ASaveBehindALinkIsRefused) {
    // The message names the file relative to the project, whichever link is met.
    const std::string refusal =
        ".zarv/agents.json lies behind a link; zarv writes only into real folders inside the project, so nothing "
        "was written.";
    // The settings file itself a link to a file elsewhere.
    fs::path outside = root() / "outside.json";
    write_file(outside, "{}");
    fs::create_symlink(outside, file());
    try {
        save(Json::object(), {});
        FAIL() << "saved";
    } catch (const SettingsError& error) {
        EXPECT_EQ(error.what(), refusal);
    }
    // The link's target keeps its content and the link stays, so nothing was written through it.
    EXPECT_EQ(read_file(outside), "{}");
    EXPECT_TRUE(fs::is_symlink(file()));

    // .zarv a link to a folder elsewhere.
    fs::remove_all(project / ".zarv");
    fs::path elsewhere = root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, project / ".zarv");
    try {
        save(Json::object(), {});
        FAIL() << "saved";
    } catch (const SettingsError& error) {
        EXPECT_EQ(error.what(), refusal);
    }
    // Nothing reaches the linked-to folder.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(LoadSaveTest, AProjectReachedThroughALinkedRootStillSaves) {
    fs::path alias = root() / "alias";
    fs::create_directory_symlink(project, alias);
    // Only .zarv and the file are checked for links. A link above them, here to the project root
    // itself, is allowed, and the file lands in the real project.
    detail::save(alias, Json::object(), {&claude}, programs());
    EXPECT_TRUE(fs::is_regular_file(file()));
}

// ---- a new project's settings -----------------------------------------------------------------

class FromChoiceTest : public SettingsTest {
protected:
    Json from_choice(const Json& choice, const Usable& usable) {
        return detail::from_choice(choice, usable, programs());
    }
    // The message of the refusal, or "" when the choice was taken.
    std::string refusal(const std::string& choice, const Usable& usable) {
        // Returns the SettingsError message, or an empty string when from_choice returns.
        try {
            from_choice(js(choice), usable);
        } catch (const SettingsError& error) {
            return error.what();
        }
        return "";
    }
};

TEST_F(FromChoiceTest, RefusalsComeInTheirOrder) {
    // This is the message when a role names no program.
    const std::string no_cli = "No agent CLI is connected \u2014 open SETTINGS \u203a CONNECTIONS.";
    const std::string suffix = " is not connected or failed its self-test \u2014 open SETTINGS \u203a CONNECTIONS.";
    struct Case {
        std::string choice;
        Usable usable;
        std::string message;
    };
    // Checks run in stages, and the first stage that fails decides the message. First comes the
    // shape of the choice and of zuz and workers, where a non-object counts as missing. Then each
    // needs a model that is a non-empty string; false, 0, 0.0, [], {} and null all count as none.
    // Then come every validation problem of both, and last the usability of zuz's program before
    // the workers'.
    const std::vector<Case> cases = {
        {"[]", {&claude}, "The chosen agents are not an object."},
        {R"("zuz")", {&claude}, "The chosen agents are not an object."},
        {R"({"workers": {"cli": "claude", "model": "m"}})", {&claude}, "The chosen agents have no 'zuz'."},
        {R"({"zuz": {"cli": "claude", "model": "m"}})", {&claude}, "The chosen agents have no 'workers'."},
        {R"({"zuz": {"cli": "claude", "model": "m"}, "workers": "x"})", {&claude},
         "The chosen agents have no 'workers'."},
        // The shape of both comes before any validation problem.
        {R"({"zuz": {"cli": "nosuch", "model": "m"}, "workers": null})", {&claude},
         "The chosen agents have no 'workers'."},
        {R"({"zuz": {"cli": "claude"}, "workers": {}})", {&claude}, "The chosen agents' 'zuz' has no model."},
        {R"({"zuz": {"cli": "claude", "model": "m"}, "workers": {"cli": "claude", "model": ""}})", {&claude},
         "The chosen agents' 'workers' has no model."},
        {R"({"zuz": {"cli": "claude", "model": false}, "workers": {}})", {&claude},
         "The chosen agents' 'zuz' has no model."},
        {R"({"zuz": {"cli": "claude", "model": 0}, "workers": {}})", {&claude},
         "The chosen agents' 'zuz' has no model."},
        {R"({"zuz": {"cli": "claude", "model": 0.0}, "workers": {}})", {&claude},
         "The chosen agents' 'zuz' has no model."},
        {R"({"zuz": {"cli": "claude", "model": []}, "workers": {}})", {&claude},
         "The chosen agents' 'zuz' has no model."},
        {R"({"zuz": {"cli": "claude", "model": {}}, "workers": {}})", {&claude},
         "The chosen agents' 'zuz' has no model."},
        {R"({"zuz": {"cli": "claude", "model": null}, "workers": {"model": "m"}})", {&claude},
         "The chosen agents' 'zuz' has no model."},
        // Every validation problem of both at once, before usability.
        {R"({"zuz": {"cli": "claude", "model": "m", "effort": "turbo"}, "workers": {"cli": "nosuch", "model": "m"}})",
         {},
         "Invalid agent settings: zuz.effort: 'turbo' is not one of low, medium, high, xhigh, max; "
         "workers.rows.low.cli: unknown CLI 'nosuch'; workers.rows.medium.cli: unknown CLI 'nosuch'; "
         "workers.rows.high.cli: unknown CLI 'nosuch'; workers.rows.extreme.cli: unknown CLI 'nosuch'."},
        {R"({"zuz": {"cli": "claude", "model": " "}, "workers": {"cli": "codex", "model": "m"}})", {&claude, &codex},
         "Invalid agent settings: zuz.model: not a model name."},
        // Then ZUZ's program, then the workers'.
        {R"({"zuz": {"cli": "claude", "model": "m"}, "workers": {"cli": "codex", "model": "m"}})", {&claude},
         "Codex" + suffix},
        {R"({"zuz": {"cli": "claude", "model": "m"}, "workers": {"cli": "codex", "model": "m"}})", {&agy},
         "Claude Code" + suffix},
        {R"({"zuz": {"model": "m"}, "workers": {"cli": "claude", "model": "m"}})", {&claude}, no_cli},
        {R"({"zuz": {"cli": "claude", "model": "m"}, "workers": {"cli": null, "model": "m"}})", {&claude}, no_cli},
        {R"({"zuz": {"cli": "claude", "model": "m"}, "workers": {"cli": "codex", "model": "m"}})", {&codex, &claude},
         ""},
    };
    // A model of one space passes the model check but fails validation once trimmed. The workers'
    // cli is expanded to all four rows, so one unknown cli gives four problems. A null or absent
    // cli gives the no-program message, and the order of the usable list does not matter.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        EXPECT_EQ(refusal(c.choice, c.usable), c.message);
    }
    // Nothing is written by a choice, taken or not.
    EXPECT_TRUE(fs::is_empty(project / ".zarv"));
}

TEST_F(FromChoiceTest, TheChoiceFillsZuzAndEveryWorkerRow) {
    remembered = "agy";
    // Only zuz and workers are read from the choice: cap 9 and apm are ignored. zuz's model is
    // trimmed, its extra key is dropped, and its permission is full.
    Json settings = from_choice(js(R"({"zuz": {"cli": "codex", "model": " gpt-6-sol ", "effort": "high", "extra": 1},
        "workers": {"cli": "claude", "model": "opus"}, "cap": 9, "apm": {"cli": "codex"}})"),
                                {&claude, &codex, &agy});
    Json expected = defaults({&claude, &codex, &agy});
    expected["zuz"] = Json{{"cli", "codex"}, {"model", "gpt-6-sol"}, {"effort", "high"}, {"permission", "full"}};
    for (std::string_view level : db::COMPLEXITIES)
        expected["workers"]["rows"][std::string(level)] = Json{{"cli", "claude"}, {"model", "opus"}, {"effort", nullptr}};
    EXPECT_EQ(json_text::dump(settings), json_text::dump(expected));
    // The cap stays at the default 3.
    EXPECT_EQ(settings["workers"]["cap"], 3);
    EXPECT_FALSE(settings.contains("apm"));
}

// ---- resolving a session's agent ----------------------------------------------------------------

class ResolveTest : public SettingsTest {
protected:
    // Settings as a load gives them.
    Json settings(const std::string& text) {
        // Cleaned against all(), so every fixture program is known.
        detail::Cleaned cleaned = clean(js(text), all());
        // The streamed operand is evaluated only on failure, when problems is non-empty, so
        // front() is never called on an empty list.
        EXPECT_TRUE(cleaned.problems.empty()) << cleaned.problems.front();
        return cleaned.settings;
    }
    std::string refusal(const std::function<void()>& resolve) {
        try {
            resolve();
        } catch (const SettingsError& error) {
            return error.what();
        }
        return "";
    }
    const std::string no_cli = "No agent CLI is connected \u2014 open SETTINGS \u203a CONNECTIONS.";
    const std::string suffix = " is not connected or failed its self-test \u2014 open SETTINGS \u203a CONNECTIONS.";
};

void expect_choice(const Resolved& got, const adapters::Adapter* adapter, std::optional<std::string> model,
                   std::optional<std::string> effort, std::optional<std::string> permission) {
    // All four fields are compared; nullopt means the role carries no value for that field.
    EXPECT_EQ(got.adapter, adapter);
    EXPECT_EQ(got.model, model);
    EXPECT_EQ(got.effort, effort);
    EXPECT_EQ(got.permission, permission);
}

TEST_F(ResolveTest, RolesWithoutOwnRowsRunOnZuzsRow) {
    Json s = settings(R"({"zuz": {"cli": "codex", "model": "zm", "effort": "low", "permission": "sandbox"},
                          "workers": {"rows": {"low": {"cli": "agy", "model": "wm", "effort": "high"}}}})");
    Usable usable = all();
    auto p = programs();
    // zuz keeps its stored permission.
    expect_choice(detail::resolve_zuz(s, usable, p), &codex, "zm", "low", "sandbox");
    // APM's level is its program's, not ZUZ's.
    expect_choice(detail::resolve_apm(s, usable, p), &codex, "zm", "low", "full");
    // qa and review run on zuz's program, model and effort, with no permission of their own.
    expect_choice(detail::resolve_qa(s, usable, p), &codex, "zm", "low", std::nullopt);
    expect_choice(detail::resolve_review(s, usable, p), &codex, "zm", "low", std::nullopt);
    // A worker uses its own row and carries no permission.
    expect_choice(detail::resolve_worker(s, "low", usable, p), &agy, "wm", "high", std::nullopt);

    // ZUZ at "full" on a program whose APM level is "sandbox".
    Json on_claude = settings(R"({"zuz": {"cli": "claude", "model": "sonnet", "effort": "max"}})");
    // apm's permission comes from claude's apm_permission, sandbox, even though zuz's stored
    // permission is full by default.
    expect_choice(detail::resolve_apm(on_claude, usable, p), &claude, "sonnet", "max", "sandbox");
}

TEST_F(ResolveTest, OwnRowsWinAndDoNotFallBack) {
    Json s = settings(R"({"zuz": {"cli": "claude", "model": "zm"},
                          "apm": {"cli": "agy", "model": "am", "effort": "medium"},
                          "qa": {"threshold": "low", "row": {"cli": "codex", "model": "qm"}},
                          "review": {"row": {"cli": "claude", "model": "rm", "effort": "xhigh"}}})");
    auto p = programs();
    expect_choice(detail::resolve_apm(s, all(), p), &agy, "am", "medium", "full");
    // qa's row has no effort, and it stays absent rather than borrowing zuz's.
    expect_choice(detail::resolve_qa(s, all(), p), &codex, "qm", std::nullopt, std::nullopt);
    expect_choice(detail::resolve_review(s, all(), p), &claude, "rm", "xhigh", std::nullopt);

    // Own rows on programs that are not usable are refused, though ZUZ's
    // program is usable.
    Usable only_claude = {&claude};
    // Own rows on unusable programs are refused by label; agy's label is agy itself.
    EXPECT_EQ(refusal([&] { detail::resolve_apm(s, only_claude, p); }), "agy" + suffix);
    EXPECT_EQ(refusal([&] { detail::resolve_qa(s, only_claude, p); }), "Codex" + suffix);
    // zuz's row has no effort stored, so it resolves with effort absent and permission defaulting
    // to full.
    expect_choice(detail::resolve_zuz(s, only_claude, p), &claude, "zm", std::nullopt, "full");
}

TEST_F(ResolveTest, ProgramsThatAreNotUsableAreRefused) {
    auto p = programs();
    // The label, not the key.
    Json on_claude = settings(R"({"zuz": {"cli": "claude"}})");
    // An unusable program is named by its label, Claude Code, not by its key.
    EXPECT_EQ(refusal([&] { detail::resolve_zuz(on_claude, {}, p); }), "Claude Code" + suffix);
    // Defaults made with no usable program name none.
    Json none = clean(Json::object(), {}).settings;
    EXPECT_EQ(refusal([&] { detail::resolve_zuz(none, all(), p); }), no_cli);
    EXPECT_EQ(refusal([&] { detail::resolve_review(none, all(), p); }), no_cli);

    // A worker row left without a program: that level alone is refused.
    Json s = settings(R"({"workers": {"rows": {"high": {"cli": null}, "low": {"cli": "codex"}}}})");
    // Only the high row has a null cli; medium was filled from claude's preset and resolves
    // normally.
    EXPECT_EQ(refusal([&] { detail::resolve_worker(s, "high", all(), p); }), no_cli);
    expect_choice(detail::resolve_worker(s, "medium", all(), p), &claude, "sonnet", "medium", std::nullopt);

    // The stored row of an unusable program reads without an error.
    EXPECT_EQ(worker_row(s, "low"), (WorkerRow{"codex", "gpt-6-luna", "medium"}));
    // A row with no program reads as an empty WorkerRow.
    EXPECT_EQ(worker_row(s, "high"), (WorkerRow{}));
    EXPECT_EQ(refusal([&] { detail::resolve_worker(s, "low", {&claude}, p); }), "Codex" + suffix);
}

TEST_F(ResolveTest, NotUsableMessages) {
    auto p = programs();
    // not_usable returns the error rather than throwing it. It gives the no-program text for
    // nullopt, the label for a known name, and the name as given for an unknown one.
    EXPECT_EQ(detail::not_usable(std::nullopt, p).what(), no_cli);
    EXPECT_EQ(detail::not_usable("codex", p).what(), "Codex" + suffix);
    EXPECT_EQ(detail::not_usable("nosuch", p).what(), "nosuch" + suffix);
    EXPECT_EQ(agent_settings::not_usable(std::nullopt).what(), no_cli);
    // The usable adapter is found in the caller's list.
    EXPECT_EQ(&detail::usable("agy", all(), p), &agy);
    EXPECT_THROW(detail::usable(std::nullopt, all(), p), SettingsError);
}

TEST_F(ResolveTest, WorkerCapAndWhetherQaChecksATask) {
    EXPECT_EQ(worker_cap(settings(R"({"workers": {"cap": 7}})")), 7);
    // An empty object cleans to the default cap, which worker_cap reports as WORKER_CAP.
    EXPECT_EQ(worker_cap(settings("{}")), WORKER_CAP);

    auto task = [](std::optional<std::string> complexity) {
        db::Task t;
        t.complexity = std::move(complexity);
        return t;
    };
    // threshold -> the answer for low, medium, high, extreme, none, empty.
    const std::map<std::string, std::vector<bool>> table = {
        {"low", {true, true, true, true, true, true}},
        {"medium", {false, true, true, true, true, true}},
        {"high", {false, false, true, true, false, false}},
        {"extreme", {false, false, false, true, false, false}},
        {"never", {false, false, false, false, false, false}},
    };
    // A threshold of low checks every task, and each higher threshold checks tasks at or above it.
    // Tasks with no or empty complexity are checked only under low and medium, and never checks
    // none.
    const std::vector<std::optional<std::string>> levels = {"low", "medium", "high", "extreme", std::nullopt, ""};
    for (const auto& [threshold, answers] : table) {
        // The threshold is spliced into the JSON text; each threshold is a plain word, so no
        // escaping is needed.
        Json s = settings(R"({"qa": {"threshold": ")" + threshold + R"("}})");
        for (std::size_t i = 0; i < levels.size(); ++i)
            EXPECT_EQ(qa_required(s, task(levels[i])), answers[i]) << threshold << " " << levels[i].value_or("none");
    }
}

}  // namespace
}  // namespace zarv::agent_settings
