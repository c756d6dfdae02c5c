// The simulator's mod catalog must publish what the launcher accepts. Until the simulator
// has a library target, its source is compiled into this test directly.
#include <gtest/gtest.h>

#include "../../tools/simulator/mod_routes.cpp"
#include "fixtures/sandbox.h"
#include "mods/mod_fixture.h"

using namespace tolvane;

namespace {

// The checks run twice: first on the built-in demo catalog, then on a catalog read from a folder.
TEST(SimulatorMods, DemoAndFolderCatalogsAreValidManifests) {
    for (int from_folder = 0; from_folder < 2; ++from_folder) {
        test::Sandbox box;
        sim::ModCatalog catalog = sim::ModCatalog::demo();
        if (from_folder) {
            box.write("mods/Core.pak", "core");
            box.write("mods/Hat.pak", "hat");
            box.write("mods/notes.txt", "not a mod");
            // catalog.json marks Hat as optional and gives it a title; notes.txt is not a .pak, so
            // exactly two files are expected.
            box.write("mods/catalog.json", R"({"optional":["Hat"],"titles":{"Hat":"หมวก"}})");
            auto c = sim::ModCatalog::from_folder(box / "mods");
            ASSERT_TRUE(c) << c.error();
            catalog = std::move(c.value());
            ASSERT_EQ(catalog.files().size(), 2u);
        }
        // The simulator's manifest must parse and validate with the launcher's own code and give
        // at least one choice when there are no opt-outs.
        auto manifest = mods::parse_manifest(catalog.manifest_json());
        ASSERT_TRUE(manifest);
        ASSERT_TRUE(mods::validate_manifest(*manifest));
        EXPECT_FALSE(mods::build_mod_choices(manifest->files, {}).empty());
        for (const auto& f : manifest->files) {
            // Each file is served at its digest-and-name path, with bytes whose hash matches the
            // manifest.
            auto body = catalog.file_body("/api/mods/files/" + f.sha256 + "/" + f.name);
            ASSERT_TRUE(body) << f.name;
            EXPECT_EQ(test::sha_hex(*body), f.sha256);
        }
        // A wrong digest in the path finds no body, even for a known name.
        EXPECT_FALSE(catalog.file_body("/api/mods/files/" + std::string(64, '0') + "/Core.pak"));
    }
}

TEST(SimulatorMods, QueuePositions) {
    sim::SimQueue q;
    EXPECT_EQ(dump_json(q.enroll("a")), R"({"state":"waiting","position":1})");
    EXPECT_EQ(dump_json(q.enroll("b")), R"({"state":"waiting","position":2})");
    // The first enrolled is ready at position 1; once a leaves, b moves up to position 1 and is
    // ready.
    EXPECT_EQ(dump_json(q.status("a")), R"({"state":"ready","position":1})");
    EXPECT_EQ(dump_json(q.leave("a")), R"({"state":"idle"})");
    EXPECT_EQ(dump_json(q.status("b")), R"({"state":"ready","position":1})");
}

}  // namespace
