/*
 * Checks the mod manifest and the opt-out settings. A table of JSON bodies goes through parse and
 * validate, a second table drives the file-name rule, and further tests cover choosing files from
 * opt-outs, building the choice list, and the opt-out file's round trip and failure paths. The
 * last test covers how the fetch copes with very large or endless bodies from a local test server.
 * The JSON helpers change one field at a time. check maps acceptance to "", so each case records
 * which stage rejects: k_format from the parser, k_invalid or k_iostore from validation.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/files.h"

#include "fixtures/nesting.h"
#include "fixtures/sandbox.h"
#include "mods/manifest.h"
#include "mods/mod_server.h"

using namespace tolvane;
using namespace tolvane::mods;

namespace {

// Sixty-four lowercase hex characters: a well-formed sha256 value.
const std::string k_sha(64, 'a');

// extra is spliced in after size, inside the object, so a case can add a key or break a type; size
// defaults to 10.
std::string file_json(const std::string& name, const std::string& extra = "", std::uint64_t size = 10) {
    return R"({"name":")" + name + R"(","sha256":")" + k_sha + R"(","size":)" + std::to_string(size) + extra + "}";
}

// version is inserted as raw JSON, so a case can give it a string, a float or a negative number.
std::string manifest_json(const std::vector<std::string>& files, const std::string& version = "1") {
    std::string out = R"({"version":)" + version + R"(,"files":[)";
    for (std::size_t i = 0; i < files.size(); ++i) out += (i ? "," : "") + files[i];
    return out + "]}";
}

// Parse and validate, as the fetch does; "" means accepted.
std::string check(const std::string& body) {
    auto m = parse_manifest(body);
    if (!m) return m.error();
    auto v = validate_manifest(*m);
    return v ? "" : v.error();
}

struct ManifestCase {
    const char* label;
    std::string body;
    std::string expected;
};

const std::string k_format = "รูปแบบรายการม็อดไม่ถูกต้อง";
const std::string k_invalid = "รายการม็อดไม่ผ่านการตรวจสอบ";
const std::string k_iostore = "รายการม็อดมีไฟล์ IoStore ไม่ครบชุด";

// Distinct names m0.pak, m1.pak and so on, so that only the count rule can reject.
std::vector<std::string> many_files(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(file_json("m" + std::to_string(i) + ".pak"));
    return out;
}

class ManifestTable : public testing::TestWithParam<ManifestCase> {};

// Cases show these rules: version must be the integer 1 (2 parses but fails validation); at most
// 64 files; file keys are a closed set while extra top-level keys are allowed; size runs
// 1..2147483648 inclusive; the hash is lowercase and 64 long; names clash regardless of case; an
// IoStore utoc/ucas pair must be complete and share its optional flag.
TEST_P(ManifestTable, ParsesAndValidates) { EXPECT_EQ(check(GetParam().body), GetParam().expected) << GetParam().label; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestTable,
    testing::Values(
        ManifestCase{"empty", manifest_json({}), ""},
        ManifestCase{"version2", manifest_json({}, "2"), k_invalid},
        ManifestCase{"version-1", manifest_json({}, "-1"), k_format},
        ManifestCase{"version-string", manifest_json({}, "\"1\""), k_format},
        ManifestCase{"version-float", manifest_json({}, "1.0"), k_format},
        ManifestCase{"no-files", R"({"version":1})", k_format},
        ManifestCase{"64-files", manifest_json(many_files(64)), ""},
        ManifestCase{"65-files", manifest_json(many_files(65)), k_invalid},
        ManifestCase{"seventh-key", manifest_json({file_json("a.pak", R"(,"url":"x")")}), k_format},
        ManifestCase{"extra-top-level-key", R"({"version":1,"files":[],"note":"x"})", ""},
        ManifestCase{"trailing-text", manifest_json({}) + " x", k_format},
        ManifestCase{"trailing-space", manifest_json({}) + " \n", ""},
        // Nesting past the parser's depth bound ends as any unparsable body does.
        ManifestCase{"nested-arrays-1MiB", test::nested_arrays(1 << 20), k_format},
        ManifestCase{"nested-in-files-1MiB", test::nested_arrays(1 << 20, R"({"version":1,"files":)", "}"), k_format},
        ManifestCase{"nested-in-title", manifest_json({file_json("a.pak", R"(,"title":)" + test::nested_arrays(40000))}),
                     k_format},
        ManifestCase{"size-string", R"({"version":1,"files":[{"name":"a.pak","sha256":")" + k_sha + R"(","size":"1"}]})",
                     k_format},
        ManifestCase{"optional-null", manifest_json({file_json("a.pak", R"(,"optional":null)")}), k_format},
        ManifestCase{"title-null-ok", manifest_json({file_json("a.pak", R"(,"title":null,"description":null)")}), ""},
        ManifestCase{"title-number", manifest_json({file_json("a.pak", R"(,"title":1)")}), k_format},
        ManifestCase{"duplicate-case", manifest_json({file_json("Mod.pak"), file_json("mod.pak")}), k_invalid},
        ManifestCase{"mixed-optional",
                     manifest_json({file_json("X.utoc", R"(,"optional":true)"), file_json("X.ucas")}), k_invalid},
        ManifestCase{"size-0", manifest_json({file_json("a.pak", "", 0)}), k_invalid},
        ManifestCase{"size-2^31", manifest_json({file_json("a.pak", "", 2147483648ULL)}), ""},
        ManifestCase{"size-2^31+1", manifest_json({file_json("a.pak", "", 2147483649ULL)}), k_invalid},
        ManifestCase{"sha-upper",
                     R"({"version":1,"files":[{"name":"a.pak","sha256":")" + std::string(64, 'A') + R"(","size":1}]})",
                     k_invalid},
        ManifestCase{"sha-63",
                     R"({"version":1,"files":[{"name":"a.pak","sha256":")" + std::string(63, 'a') + R"(","size":1}]})",
                     k_invalid},
        ManifestCase{"utoc-alone", manifest_json({file_json("X.utoc")}), k_iostore},
        ManifestCase{"ucas-alone", manifest_json({file_json("X.ucas")}), k_iostore},
        ManifestCase{"pair-without-pak", manifest_json({file_json("X.utoc"), file_json("X.ucas")}), ""},
        ManifestCase{"pak-alone", manifest_json({file_json("X.pak")}), ""},
        // Rule order: a bad name after an IoStore gap still reports the name rule.
        ManifestCase{"rule-order", manifest_json({file_json("X.utoc"), file_json("con.pak")}), k_invalid}),
    [](const auto& info) {
        // Test parameter names must be letters, digits or underscores, so "size-2^31+1" becomes
        // "size_2_31_1". The table's labels stay distinct after this mapping.
        std::string s = info.param.label;
        for (auto& c : s)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return s;
    });

struct NameCase {
    const char* name;
    bool valid;
};
class FileNames : public testing::TestWithParam<NameCase> {};
// Cases show: the stem starts with a letter or digit and has no dot or space; the extension is
// lowercase pak, utoc or ucas; device names are refused in any case, while com10 and comx pass;
// there are no separators or drives; only ASCII is allowed.
TEST_P(FileNames, Rule) { EXPECT_EQ(is_valid_mod_file_name(GetParam().name), GetParam().valid) << GetParam().name; }
INSTANTIATE_TEST_SUITE_P(
    Cases, FileNames,
    testing::Values(NameCase{"Costume_A.pak", true}, NameCase{"9-x.utoc", true}, NameCase{"com10.pak", true},
                    NameCase{"comx.pak", true}, NameCase{"con.pak", false}, NameCase{"CON.pak", false},
                    NameCase{"COM1.utoc", false}, NameCase{"lpt9.ucas", false}, NameCase{"nul.pak", false},
                    NameCase{"a.b.pak", false}, NameCase{"-x.pak", false}, NameCase{"_x.pak", false},
                    NameCase{"x.PAK", false}, NameCase{"x.zip", false}, NameCase{".pak", false},
                    NameCase{"pak", false}, NameCase{"../x.pak", false}, NameCase{"a/b.pak", false},
                    NameCase{"a\\b.pak", false}, NameCase{"/x.pak", false}, NameCase{"C:\\x.pak", false},
                    NameCase{"C:x.pak", false}, NameCase{"x .pak", false}, NameCase{"ก.pak", false}));

// The longest stem is 73 characters: 73 plus ".pak" passes, 74 does not.
TEST(FileNames, StemLength) {
    EXPECT_TRUE(is_valid_mod_file_name(std::string(73, 'a') + ".pak"));
    EXPECT_FALSE(is_valid_mod_file_name(std::string(74, 'a') + ".pak"));
}

// Fixed hash and size 1, since these tests look only at names, flags and texts.
ModFile mf(const std::string& name, bool optional, std::optional<std::string> title = {},
           std::optional<std::string> description = {}) {
    ModFile f;
    f.name = name;
    f.sha256 = k_sha;
    f.size = 1;
    f.optional = optional;
    f.title = std::move(title);
    f.description = std::move(description);
    return f;
}

// An opt-out id is a name stem, so "Cos" drops both Cos.utoc and Cos.ucas; "Req" is ignored
// because Req.pak is required. Manifest order is kept.
TEST(ModSelection, OptOutsDropWholeOptionalModsOnly) {
    std::vector<ModFile> files{mf("Req.pak", false), mf("Cos.utoc", true), mf("Cos.ucas", true), mf("Hat.pak", true)};
    auto names = [](const std::vector<ModFile>& v) {
        std::vector<std::string> out;
        for (const auto& f : v) out.push_back(f.name);
        return out;
    };
    EXPECT_EQ(names(select_mod_files(files, {})), (std::vector<std::string>{"Req.pak", "Cos.utoc", "Cos.ucas", "Hat.pak"}));
    // A required mod cannot be opted out; an unknown id is harmless.
    EXPECT_EQ(names(select_mod_files(files, {"Cos", "Req", "Gone"})), (std::vector<std::string>{"Req.pak", "Hat.pak"}));
}

// One choice per optional stem, in bytewise order, so "C_mod" sorts before "a_mod". The title and
// description come from the first file in manifest order ("First", "D1"). A missing title falls
// back to the id, while an empty one stays empty. An opted-out id shows selected false, and
// required files give no choice, hence "[]".
TEST(ModChoices, OnePerOptionalModSortedWithFirstFilesTitle) {
    std::vector<ModFile> files{mf("Req.pak", false, "R"), mf("b_mod.utoc", true, "First", "D1"),
                               mf("b_mod.ucas", true, "Second", "D2"), mf("a_mod.pak", true),
                               mf("C_mod.pak", true, std::string(""))};
    EXPECT_EQ(dump_json(build_mod_choices(files, {"a_mod"})),
              R"([{"id":"C_mod","title":"","description":"","optional":true,"selected":true},)"
              R"({"id":"a_mod","title":"a_mod","description":"","optional":true,"selected":false},)"
              R"({"id":"b_mod","title":"First","description":"D1","optional":true,"selected":true}])");
    EXPECT_EQ(dump_json(build_mod_choices({mf("Req.pak", false)}, {})), "[]");
}

// A missing file reads as no opt-outs. Writing creates the nested folder and keeps the given order
// and duplicates, while reading returns the ids deduplicated and sorted.
TEST(OptOutFile, WriteThenReadBack) {
    test::Sandbox box;
    const auto dir = box / "config/nested";
    auto none = read_opt_outs(dir);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    ASSERT_TRUE(write_opt_outs(dir, {"b", "a", "b"}));
    EXPECT_EQ(test::Sandbox::read(dir / "mod-opt-outs.json"), R"(["b","a","b"])");
    EXPECT_FALSE(std::filesystem::exists(dir / "mod-opt-outs.tmp"));
    auto back = read_opt_outs(dir);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (OptOuts{"a", "b"}));

    ASSERT_TRUE(write_opt_outs(dir, {}));
    EXPECT_EQ(test::Sandbox::read(dir / "mod-opt-outs.json"), "[]");
}

// Ids follow the stem rule: empty, a leading '-', a dot, a path, 74 characters and non-ASCII are
// all refused. Duplicates count toward the limit of 64, so 64 copies of "a" pass and 65 fail.
TEST(OptOutFile, BadIdsAndBadFiles) {
    test::Sandbox box;
    const auto dir = box / "config";
    for (const std::vector<std::string>& ids :
         {std::vector<std::string>{""}, {"-a"}, {"a.b"}, {"../x"}, {std::string(74, 'a')}, {"ก"}}) {
        auto r = write_opt_outs(dir, ids);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "ตัวเลือกม็อดไม่ถูกต้อง");
    }
    EXPECT_FALSE(write_opt_outs(dir, std::vector<std::string>(65, "a")));
    EXPECT_TRUE(write_opt_outs(dir, std::vector<std::string>(64, "a")));
    EXPECT_FALSE(std::filesystem::exists(dir / "mod-opt-outs.tmp"));

    // A non-string element, an object, trailing text, an empty file and a truncated array all give
    // the same read error; trailing whitespace is accepted.
    for (const char* body : {R"(["a",1])", R"({"a":1})", R"(["a"] x)", "", R"(["a")"}) {
        box.write("config/mod-opt-outs.json", body);
        auto r = read_opt_outs(dir);
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error(), "อ่านตัวเลือกม็อดไม่ได้");
    }
    box.write("config/mod-opt-outs.json", "[\"a\"]\n  ");
    EXPECT_TRUE(read_opt_outs(dir));
}

// With a pipe under the file's name, reading must return an error rather than wait for a writer
// that never comes.
TEST(OptOutFile, APipeUnderTheNameIsUnreadableNotAHang) {
    test::Sandbox box;
    const auto dir = box / "config";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir / "mod-opt-outs.json").c_str(), 0600), 0);
    auto r = read_opt_outs(dir);  // nobody ever writes to the pipe
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "อ่านตัวเลือกม็อดไม่ได้");
}

// The hook deletes the temporary file, whose name starts with ".mod-opt-outs.json.", right after
// its flush. The rename then fails and the old file stays whole.
TEST(OptOutFile, FailedWriteKeepsTheOldFile) {
    test::Sandbox box;
    const auto dir = box / "config";
    ASSERT_TRUE(write_opt_outs(dir, {"keep"}));
    // The temporary file vanishes before its rename: the save fails.
    platform::files::set_after_operation_hook([](platform::files::Op op, const std::filesystem::path& p) {
        if (op == platform::files::Op::flush && p.filename().string().starts_with(".mod-opt-outs.json."))
            std::filesystem::remove(p);
    });
    auto r = write_opt_outs(dir, {"new"});
    platform::files::set_after_operation_hook(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "บันทึกตัวเลือกม็อดไม่ได้");
    EXPECT_EQ(test::Sandbox::read(dir / "mod-opt-outs.json"), R"(["keep"])");
}

TEST(ManifestFetch, ALargeManifestFitsAndAnEndlessOneDoesNot) {
    using namespace std::chrono_literals;
    test::ModServer server;
    // The largest manifest there can be, with generous texts, is read whole.
    std::vector<std::string> files;
    // 64 files, each with a 3000-character title and a 3000-character description, come to roughly
    // 390 KB of JSON, and all of it must be read.
    const std::string text(3000, 't');
    for (int i = 0; i < 64; ++i)
        files.push_back(file_json("Mod" + std::to_string(i) + ".pak",
                                  R"(,"title":")" + text + R"(","description":")" + text + R"(")"));
    server.manifest_body = manifest_json(files);
    auto fetched = fetch_manifest(server.origin(), *server.client);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->files.size(), 64u);

    struct Case {
        const char* name;
        int status;
        bool endless;
        const char* text;
    };
    for (const Case& c : {Case{"huge", 200, false, "รูปแบบรายการม็อดไม่ถูกต้อง"},
                          Case{"endless", 200, true, "รูปแบบรายการม็อดไม่ถูกต้อง"},
                          Case{"huge_error", 503, false, "อ่านรายการม็อดจากเซิร์ฟเวอร์ไม่สำเร็จ"}}) {
        // The route is replaced for each case. An 8 MiB body and an endless one must each end in
        // an error, not a hang. The 503 reports the server-read text, whatever size the body is.
        server.server->route("GET", "/api/mods/v2", [c](const test::ReceivedRequest&) {
            test::ServerResponse r;
            r.status = c.status;
            if (c.endless) {
                // next_chunk always returns another 4096 spaces, so the body never ends; chunks
                // come 1 ms apart.
                r.next_chunk = [] { return std::optional<std::string>(std::string(4096, ' ')); };
                r.chunk_pause = 1ms;
            } else {
                r.body = std::string(8 * 1024 * 1024, ' ');
            }
            return r;
        });
        auto r = fetch_manifest(server.origin(), *server.client);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name;
    }
}

}  // namespace
