// Synthetic volumes: the fields generated a few slices at a time are the whole fields' bytes.
#include "synthetic.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

TEST(MakeSlices, SlabsOfAnyThicknessAreTheWholeFieldsBytes)
{
    struct Case {
        const char *kind;
        int nx, ny, nz;
        std::vector<unsigned char> whole;
    };
    // Sizes large enough that the rows are shared among threads, and odd ones.
    const Case cases[] = {
        {"blobs", 37, 29, 23, MakeBlobs(37, 29, 23)},
        {"smooth", 300, 250, 7, MakeSmooth(300, 250, 7)},
        {"noise", 41, 3, 17, MakeNoise(41, 3, 17, 1)},
        {"head", 256, 300, 5, MakeHead(256, 300, 5, 1)},
        {"smooth", 1, 1, 9, MakeSmooth(1, 1, 9)},
    };
    for (const Case &c : cases) {
        for (int slab : {1, 2, 3, c.nz}) {
            SCOPED_TRACE(std::string(c.kind) + " in slabs of " + std::to_string(slab));
            const size_t slice = (size_t)c.nx * c.ny;
            std::vector<unsigned char> streamed(slice * c.nz, 0xAA);
            for (int z = 0; z < c.nz; z += slab) {
                int count = std::min(slab, c.nz - z);
                ASSERT_TRUE(MakeSlices(c.kind, c.nx, c.ny, c.nz, z, count, 1, &streamed[slice * z]));
            }
            EXPECT_TRUE(streamed == c.whole);
        }
    }
    unsigned char byte;
    EXPECT_FALSE(MakeSlices("lines", 1, 1, 1, 0, 1, 1, &byte));
}
