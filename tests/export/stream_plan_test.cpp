// The stream's plan: memory sizes as written on the command line, the slabs a bound allows,
// and the ranks' shares of them.
#include "export/stream_plan.h"

#include <string>

#include "gtest/gtest.h"

// Suffixes count in powers of 1024 and in either case, and a fraction is scaled before it becomes
// whole bytes: 1.5G is 3 * 2^29. A size that comes to less than one byte is refused like malformed
// text.
TEST(ParseMemorySize, SizesWithBinarySuffixes)
{
    struct Case {
        const char *text;
        bool ok;
        long long bytes;
    };
    const Case cases[] = {
        {"1000000", true, 1000000},  {"2G", true, 2LL << 30},       {"2g", true, 2LL << 30},
        {"512M", true, 512LL << 20}, {"512MiB", true, 512LL << 20}, {"64kb", true, 64LL << 10},
        {"1.5G", true, 3LL << 29},   {"1T", true, 1LL << 40},       {".5K", true, 512},
        {"0", false, 0},             {"0.1", false, 0},             {"-1G", false, 0},
        {"G", false, 0},             {"2X", false, 0},              {"2GG", false, 0},
        {"", false, 0},              {"1e30", false, 0},            {"inf", false, 0},
        {"nan", false, 0},           {" 2G", false, 0},             {"2 G", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects -1, so a parse that reports success without storing a size fails the
        // comparison below.
        long long bytes = -1;
        EXPECT_EQ(ParseMemorySize(c.text, &bytes), c.ok);
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

TEST(PlanStream, SlabsFromTheMemoryBound)
{
    struct Case {
        const char *why;
        // A slab_slices of 0 leaves the thickness to the memory bound.
        long long nx, ny, nz, memory, slab_slices;
        bool ok;
        // Slices is the thickness of a full slab. Since neighbours share a slice, each slab adds
        // slices - 1 cell layers: 30 slices have 29 layers, and at 7 a slab that takes 5 slabs,
        // the last with a single layer.
        long long slices, slabs;  // expected when ok
    };
    const long long M = 1 << 20;
    const Case cases[] = {
        {"a bound that holds the whole grid: one slab", 64, 64, 64, 256 * M, 0, true, 64, 1},
        {"half the bound past the fixed part goes to the voxels: 2048^2 slices", 2048, 2048, 2048, 2048LL * M, 0,
         true, 221, 10},
        {"slices given: adjacent slabs share one, the last shorter", 10, 10, 30, 256 * M, 8, true, 8, 5},
        {"slabs of one cell layer", 10, 10, 30, 256 * M, 2, true, 2, 29},
        {"one slice asked: two, or no cell would be walked", 10, 10, 30, 256 * M, 1, true, 2, 29},
        {"more slices asked than the grid has", 10, 10, 5, 256 * M, 100, true, 5, 1},
        {"a grid of one slice: one slab of it", 10, 10, 1, 256 * M, 0, true, 1, 1},
        {"no slices: nothing to walk", 10, 10, 0, 256 * M, 0, true, 1, 0},
        {"too small for two slices and their scratch", 4096, 4096, 3, 64 * M, 0, false, 0, 0},
        {"two slices of a grid 2^31 wide each way: refused, not overflowed", 2147483647, 2147483647, 2, 1LL << 40,
         0, false, 0, 0},
        {"slices given that do not fit the bound", 1024, 1024, 100, 96 * M, 100, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        stream_options o;
        o.memory = c.memory;
        o.slab_slices = c.slab_slices;
        stream_plan plan;
        std::string error;
        EXPECT_EQ(PlanStream(o, c.nx, c.ny, c.nz, 0, 1, &plan, &error), c.ok) << error;
        if (!c.ok) {
            // Searching backwards from position 0 can match only at the start, so this tests the
            // message's prefix and leaves its ending open.
            EXPECT_EQ(error.rfind("--memory " + std::to_string(c.memory) + " bytes cannot hold ", 0), 0u) << error;
            continue;
        }
        EXPECT_EQ(plan.slices, c.slices);
        EXPECT_EQ(plan.slabs, c.slabs);
        EXPECT_GT(plan.triangle_room, 0);
        // As rank 0 of 1, the plan must take the whole range of slabs.
        EXPECT_EQ(plan.first_slab, 0);
        EXPECT_EQ(plan.end_slab, c.slabs);
    }
}

// 41 slices have 40 cell layers, and slabs of 3 slices cover 2 each, hence 20 slabs for every rank
// count.
TEST(PlanStream, RanksTakeContiguousRangesOfSlabs)
{
    stream_options o;
    o.memory = 256 << 20;
    o.slab_slices = 3;
    std::string error;
    // With 40 ranks there are more ranks than slabs, so some ranges are empty, with first_slab
    // equal to end_slab.
    for (int ranks : {1, 2, 3, 7, 40}) {
        SCOPED_TRACE(ranks);
        long long next = 0;
        for (int r = 0; r < ranks; r++) {
            stream_plan plan;
            ASSERT_TRUE(PlanStream(o, 8, 8, 41, r, ranks, &plan, &error)) << error;
            EXPECT_EQ(plan.slabs, 20);
            EXPECT_EQ(plan.first_slab, next);
            EXPECT_GE(plan.end_slab, plan.first_slab);
            // No rank takes more than the even share rounded up: 3 slabs for 7 ranks, 1 for 40.
            EXPECT_LE(plan.end_slab - plan.first_slab, (20 + ranks - 1) / ranks);
            next = plan.end_slab;
        }
        EXPECT_EQ(next, 20);
    }
}
