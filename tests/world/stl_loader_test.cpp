// The STL loader: buffer splitting, vertex order, extensions, bad files and real CAD files.
#include "stl_writer.h"
#include "support/console_capture.h"
#include "support/scratch.h"
#include "world/stl_loader.h"
#include "support/null_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace irr;
using zurido_assets::Stl_triangle;
using zurido_assets::write_binary_stl;
using zurido_assets::write_binary_stl_with_count;

namespace {

// Each test starts with a fresh null device that has the loader registered, hands bytes to load()
// under a made-up file name, and then examines the mesh and whatever text load() left in console_.
// The meshes stay in the scene manager's cache, so tests don't drop them, and their pointers hold
// only until TearDown drops the device.
class Stl_loader : public ::testing::Test {
protected:
    void SetUp() override
    {
        device_ = test_support::create_null_device();
        ASSERT_NE(device_, nullptr);
        loader_ = new CLargeBinarySTLMeshFileLoader();
        // The scene manager takes its own reference here, which is why the creating reference can
        // be dropped next while loader_ still points at a living object. External loaders are
        // tried before the built-in ones, so this one gets the file ahead of the engine's STL
        // reader.
        device_->getSceneManager()->addExternalMeshLoader(loader_);
        loader_->drop();
    }
    void TearDown() override { device_->drop(); }

    // Loads `bytes` as the file `name` through the scene manager, as the track does.
    scene::IMesh* load(const std::string& bytes, const std::string& name = "test.stl")
    {
        // The memory file reads straight from `bytes`; the final false keeps it from freeing that
        // buffer when dropped. The string outlives the file, which is dropped before load()
        // returns.
        io::IReadFile* f = device_->getFileSystem()->createMemoryReadFile(
            const_cast<char*>(bytes.data()), static_cast<s32>(bytes.size()), name.c_str(), false);
        test_support::Console_capture console;
        scene::IAnimatedMesh* m = device_->getSceneManager()->getMesh(f);
        console_ = console.take();
        f->drop();
        // Only frame 0 matters, as an STL file has no animation. A null result is passed on, so
        // callers can assert on it.
        return m ? m->getMesh(0) : nullptr;
    }

    IrrlichtDevice* device_ = nullptr;
    CLargeBinarySTLMeshFileLoader* loader_ = nullptr;
    // Replaced by each load(), so a test must check it before loading the next file.
    std::string console_;
};

// Counts over all buffers, three indices to a triangle. A mesh with no buffers and one with a
// single empty buffer both give 0.
u32 triangle_count(const scene::IMesh* m)
{
    u32 n = 0;
    for (u32 i = 0; i < m->getMeshBufferCount(); ++i)
        n += m->getMeshBuffer(i)->getIndexCount() / 3;
    return n;
}

// One facet as text; `second` is the file's second vertex, which the loader puts first.
std::string ascii_triangle(const std::string& normal, const std::string& first, const std::string& second = "1")
{
    return "solid t\nfacet normal " + normal + "\nouter loop\nvertex " + first + "\nvertex " + second +
           " 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid t\n";
}

// A row of n triangles along x: triangle i has corners (i, 0, 1), (i+1, 0, 2) and (i, 1, 3). The
// differing z values show which corner landed where and whether z was negated.
std::vector<Stl_triangle> strip(u32 n)
{
    std::vector<Stl_triangle> t(n);
    for (u32 i = 0; i < n; ++i) {
        const float x = static_cast<float>(i);
        t[i].normal = {0, 0, 1};
        t[i].v1 = {x, 0, 1};
        t[i].v2 = {x + 1, 0, 2};
        t[i].v3 = {x, 1, 3};
    }
    return t;
}

// Works on its own copy and counts triangles from 0, while the loader's messages count from 1:
// index 1 here is "triangle 2" there.
std::vector<Stl_triangle> with_vertex(std::vector<Stl_triangle> t, size_t triangle, float x)
{
    t[triangle].v3.x = x;
    return t;
}

// The length of buffer_vertices is also the expected number of buffers.
struct Split_case {
    u32 triangles;
    std::vector<u32> buffer_vertices;
};

// 21845 triangles make exactly 65535 vertices, so one more opens a second buffer with 3. The cases
// also pin both ends: no triangles still give one empty buffer, and 43690 fill two buffers without
// leaving an empty third.
TEST_F(Stl_loader, SplitsIntoBuffersOf65535Vertices)
{
    const Split_case cases[] = {
        {0, {0}},
        {1, {3}},
        {21845, {65535}},
        {21846, {65535, 3}},
        {43690, {65535, 65535}},
    };
    for (const Split_case& c : cases) {
        SCOPED_TRACE(c.triangles);
        // The count in the name keeps the cases apart in the engine's mesh cache; with one shared
        // name, later cases would get the first mesh back.
        scene::IMesh* m = load(write_binary_stl(strip(c.triangles)), "split" + std::to_string(c.triangles) + ".stl");
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->getMeshBufferCount(), c.buffer_vertices.size());
        for (u32 b = 0; b < m->getMeshBufferCount(); ++b) {
            const scene::IMeshBuffer* buf = m->getMeshBuffer(b);
            EXPECT_EQ(buf->getVertexCount(), c.buffer_vertices[b]);
            ASSERT_EQ(buf->getIndexCount(), c.buffer_vertices[b]);
            // Indices simply count up and restart at 0 in each buffer, as no vertex is shared
            // between triangles.
            for (u32 i = 0; i < buf->getIndexCount(); ++i)
                ASSERT_EQ(buf->getIndices()[i], i);
            EXPECT_EQ(buf->getHardwareMappingHint_Vertex(), scene::EHM_NEVER);
        }
        EXPECT_EQ(console_, "");
    }
    // The last triangle lands last, unmoved by the split.
    scene::IMesh* m = load(write_binary_stl(strip(21846)), "split21846.stl");
    const video::S3DVertex* v = static_cast<const video::S3DVertex*>(m->getMeshBuffer(1)->getVertices());
    // Triangle 21845 is alone in the second buffer. Its first vertex (21845, 0, 1) comes second
    // after the swap, and z changes sign, which gives (21845, 0, -1) at v[1].
    EXPECT_EQ(v[1].Pos, core::vector3df(21845, 0, -1));
}

// Negating z mirrors the triangle, and swapping its first two vertices makes up for that. Here the
// loaded corners (1,0,0), (0,0,0), (0,1,0) have a cross product along -z, which agrees with the
// negated normal; doing only one of the two would set winding and normal against each other.
TEST_F(Stl_loader, OneTriangleTakesVertexTwoFirstAndNegatesZ)
{
    Stl_triangle t;
    t.normal = {0, 0, 1};
    t.v1 = {0, 0, 0};
    t.v2 = {1, 0, 0};
    t.v3 = {0, 1, 0};
    scene::IMesh* m = load(write_binary_stl({t}));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->getMeshBufferCount(), 1u);
    const scene::IMeshBuffer* buf = m->getMeshBuffer(0);
    ASSERT_EQ(buf->getVertexCount(), 3u);
    const video::S3DVertex* v = static_cast<const video::S3DVertex*>(buf->getVertices());
    const core::vector3df expected[3] = {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(v[i].Pos, expected[i]);
        EXPECT_EQ(v[i].Normal, core::vector3df(0, 0, -1));
        EXPECT_EQ(v[i].Color.color, 0xFFFFFFFFu);
        EXPECT_EQ(v[i].TCoords, core::vector2df(0, 0));
    }
    EXPECT_EQ(m->getBoundingBox(), core::aabbox3df(0, 0, 0, 1, 1, 0));
}

TEST_F(Stl_loader, BoundingBoxIsTheUnionOfBuffersAndNotWidenedToTheOrigin)
{
    std::vector<Stl_triangle> t = strip(21846);
    // Lifting everything to y 100 or more leaves the origin outside the true box, so a box that
    // started from the origin would show up as a minimum y of 0.
    for (Stl_triangle& s : t) {
        s.v1.y += 100;
        s.v2.y += 100;
        s.v3.y += 100;
    }
    // The last triangle sits alone in the second buffer and reaches every extreme: x from -50 to
    // 21846, y from 100 to 500, z from -7 to -1 once negated. A box taken from the first buffer
    // alone would fail.
    t.back().v3 = {-50, 500, 7};
    scene::IMesh* m = load(write_binary_stl(t), "box.stl");
    ASSERT_EQ(m->getMeshBufferCount(), 2u);
    EXPECT_EQ(m->getBoundingBox(), core::aabbox3df(-50, 100, -7, 21846, 500, -1));

    // With no vertices there is nothing to measure, and the box must be a point at the origin.
    scene::IMesh* empty = load(write_binary_stl({}), "empty.stl");
    EXPECT_EQ(empty->getBoundingBox(), core::aabbox3df(0, 0, 0, 0, 0, 0));
}

TEST_F(Stl_loader, AttributeFieldChangesNothing)
{
    std::vector<Stl_triangle> plain = strip(5), coloured = strip(5);
    for (Stl_triangle& t : coloured)
        t.attribute = 0xFFFF;
    // The two names must differ, or the cache would return the first mesh and the comparison would
    // be of a mesh with itself.
    scene::IMesh* a = load(write_binary_stl(plain), "plain.stl");
    scene::IMesh* b = load(write_binary_stl(coloured), "coloured.stl");
    ASSERT_EQ(a->getMeshBuffer(0)->getVertexCount(), b->getMeshBuffer(0)->getVertexCount());
    // Five triangles give 15 vertices; comparing raw bytes covers position, normal, colour and
    // texture coordinates at once.
    EXPECT_EQ(std::memcmp(a->getMeshBuffer(0)->getVertices(), b->getMeshBuffer(0)->getVertices(),
                          15 * sizeof(video::S3DVertex)),
              0);
}

// ASCII STL files begin with the word "solid", but a binary file's free 80-byte header may do so
// too, so that word alone cannot decide the format.
TEST_F(Stl_loader, HeaderSayingSolidDoesNotMakeABinaryFileText)
{
    scene::IMesh* m = load(write_binary_stl(strip(7), "solid exported by a CAD tool"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(triangle_count(m), 7u);
    EXPECT_EQ(console_, "");
}

// Only what follows the last dot counts, in any case of letters: "a.stl.bak" fails, and in
// "dir.stl/file" the dot belongs to the folder. A name that ends in a bare dot is accepted. No
// device is needed, so this test does without the fixture.
TEST(Stl_loader_extension, NamesItAccepts)
{
    CLargeBinarySTLMeshFileLoader loader;
    const std::pair<const char*, bool> cases[] = {
        {"a.STL", true},   {"a.stl", true},     {"a.sTl", true},        {"bordure v2.STL", true},
        {"ends in.", true}, {"stl", false},      {"a.stl.bak", false},   {"a.st", false},
        {"noextension", false}, {"dir.stl/file", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(loader.isALoadableFileExtension(c.first), c.second) << c.first;
}

// A file that cannot hold what it claims is refused: one line naming it and the reason, and a
// mesh without triangles, so nothing (not even the engine's own STL reader) makes up geometry.
TEST_F(Stl_loader, FilesThatCannotHoldTheirCountAreRefused)
{
    // A binary file takes 84 bytes for header and count plus 50 per triangle: ten need 584, and
    // cutting 20 leaves 564. The huge count below needs 214748364834 bytes, more than 32 bits can
    // hold, so the size check must be done in a wider type.
    const std::string ten = write_binary_stl(strip(10));
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"truncated.stl", ten.substr(0, ten.size() - 20), "truncated: its 10 triangles need 584 bytes, the file has 564"},
        {"huge.stl", write_binary_stl_with_count(strip(2), 0xFFFFFFFFu, "binary"),
         "truncated: its 4294967295 triangles need 214748364834 bytes, the file has 184"},
        {"short.stl", std::string("abc"), "too short for STL (3 bytes)"},
        {"empty.stl", std::string(), "too short for STL (0 bytes)"},
        {"ascii_bad.stl", std::string("solid x\n facet normal 0 0 1\n outer loop\n vertex 0 0 0\n vertex 1 0 0\n"
                                      " vertex 0 1 nope\n endloop\n endfacet\nendsolid x\n"),
         "not valid ASCII STL (line 6: 'nope' is not a number)"},
        {"ascii_four.stl", std::string("solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                                       "vertex 0 1 0\nvertex 1 1 0\nendloop\nendfacet\nendsolid\n"),
         "not valid ASCII STL (line 7: expected 'endloop', found 'vertex')"},
        {"ascii_loop.stl", std::string("solid x\nfacet normal 0 0 1\nouter lop\n"),
         "not valid ASCII STL (line 3: expected 'loop', found 'lop')"},
        {"nan.stl", write_binary_stl(with_vertex(strip(3), 1, NAN)),
         "triangle 2 has a vertex that is not a finite number (infinite or NaN)"},
        {"infinite.stl", write_binary_stl(with_vertex(strip(3), 2, -INFINITY)),
         "triangle 3 has a vertex that is not a finite number (infinite or NaN)"},
        {"ascii_nan.stl", ascii_triangle("0 0 1", "nan 0 0"), "not valid ASCII STL (line 4: 'nan' is not a finite coordinate)"},
        {"ascii_huge.stl", ascii_triangle("0 0 1", "1e39 0 0"),
         "not valid ASCII STL (line 4: '1e39' is not a finite coordinate)"},
        // The file's words reach the console escaped and cut.
        {"ascii_escape.stl", ascii_triangle("0 0 1", "\x1b[2J\x1b]0;owned\x07 0 0"),
         "not valid ASCII STL (line 4: '\\x1B[2J\\x1B]0;owned\\x07' is not a number)"},
        {"ascii_long.stl", "solid x\n" + std::string(20000000, 'w') + "\n",
         "not valid ASCII STL (line 2: expected 'facet' or 'endsolid', found "
         "'wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww... (20000000 bytes in all)')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scene::IMesh* m = load(c.bytes, c.name);
        // A refusal must still return a mesh: on null the scene manager would go on to the next
        // loader that accepts the extension.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(triangle_count(m), 0u);
        // Comparing the whole output also proves that nothing else was printed, before or after
        // the one line.
        EXPECT_EQ(console_, std::string("STL file '") + c.name + "' refused: " + c.reason + "\n");
    }
}

// The note goes to the error stream: standard output carries only the console's own lines.
TEST_F(Stl_loader, TrailingBytesAreIgnoredWithANote)
{
    ::testing::internal::CaptureStderr();
    // Three triangles end at byte 234, so the added "x" is the single surplus byte. Too many bytes
    // are tolerated, whereas too few are refused.
    scene::IMesh* m = load(write_binary_stl(strip(3)) + "x", "trailing.stl");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "STL file 'trailing.stl': ignored 1 bytes after its 3 triangles\n");
    EXPECT_EQ(triangle_count(m), 3u);
    EXPECT_EQ(console_, "");
}

// Text files as editors and tools write them: a byte order mark, a long blank start, numbers
// below single precision's range (read as zero or the nearest subnormal) and normals of nan.
TEST_F(Stl_loader, AsciiFilesAsToolsWriteThem)
{
    // In most cases x is 1, the default of `second`. In the subnormal case it is 1e-40, below the
    // smallest normal float but still representable, so it must not become zero; 1e-50 is too
    // small even for that. A nan normal is accepted, although a nan vertex is refused.
    const struct {
        const char* name;
        std::string bytes;
        float x; // first vertex's x as loaded (the file's second vertex)
    } cases[] = {
        {"byte order mark", "\xEF\xBB\xBF" + ascii_triangle("0 0 1", "0 0 0"), 1},
        {"80 blanks first", std::string(80, ' ') + ascii_triangle("0 0 1", "0 0 0"), 1},
        {"5000 blank lines first", std::string(5000, '\n') + ascii_triangle("0 0 1", "0 0 0"), 1},
        {"tiny numbers", ascii_triangle("1e-50 0 1", "1e-50 -1e-400 0"), 1},
        {"subnormal", ascii_triangle("0 0 1", "0 0 0", "1e-40"), 1e-40f},
        {"nan normal", ascii_triangle("nan nan nan", "0 0 0"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scene::IMesh* m = load(c.bytes, std::string(c.name) + ".stl"); // the engine caches by name
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(console_, "");
        ASSERT_EQ(triangle_count(m), 1u);
        const video::S3DVertex* v = static_cast<const video::S3DVertex*>(m->getMeshBuffer(0)->getVertices());
        EXPECT_EQ(v[0].Pos.X, c.x);
        // Neither the tiny numbers nor the nan normal may spoil the bounding box.
        EXPECT_TRUE(std::isfinite(m->getBoundingBox().MinEdge.X));
    }
}

TEST_F(Stl_loader, AsciiFilesLoadLikeTheirBinaryTwin)
{
    // One text gathers several liberties: upper case, indentation, CRLF line ends, a second solid
    // in the same file, an 'endsolid' without a name, and a number with a plus sign and exponent
    // (+1.5e0, which is 1.5).
    const std::string text = "  SOLID cube\r\n FACET NORMAL 0 0 1\r\n OUTER LOOP\r\n VERTEX 0 0 0\r\n"
                             " VERTEX 1 0 0\r\n VERTEX 0 1 0\r\n ENDLOOP\r\n ENDFACET\r\nENDSOLID cube\r\n"
                             "solid second\nfacet normal 0 1 0\nouter loop\nvertex 0 0 0\nvertex +1.5e0 0 0\n"
                             "vertex 0 0 -2\nendloop\nendfacet\nendsolid\n";
    std::vector<Stl_triangle> twin(2);
    twin[0].normal = {0, 0, 1};
    twin[0].v1 = {0, 0, 0};
    twin[0].v2 = {1, 0, 0};
    twin[0].v3 = {0, 1, 0};
    twin[1].normal = {0, 1, 0};
    twin[1].v1 = {0, 0, 0};
    twin[1].v2 = {1.5f, 0, 0};
    twin[1].v3 = {0, 0, -2};
    scene::IMesh* a = load(text, "text.stl");
    scene::IMesh* b = load(write_binary_stl(twin), "twin.stl");
    ASSERT_EQ(triangle_count(a), 2u);
    // Raw bytes tell 0 from -0, so the text and binary paths must also agree on how a zero z is
    // negated. Six vertices are two triangles.
    EXPECT_EQ(std::memcmp(a->getMeshBuffer(0)->getVertices(), b->getMeshBuffer(0)->getVertices(),
                          6 * sizeof(video::S3DVertex)),
              0);
}

// Real files from CAD and mesh tools, when the shared samples are present.
struct Manifest_row {
    std::string file, kind;
    // -1 where the manifest gives no count ("None").
    long triangles;
};

std::vector<Manifest_row> read_manifest(const std::string& dir)
{
    std::vector<Manifest_row> rows;
    std::ifstream in(dir + "/MANIFEST.tsv");
    std::string line;
    // The first line holds column titles and is skipped.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream s(line);
        Manifest_row r;
        std::string bytes, count;
        std::getline(s, r.file, '\t');
        // The size column is read only to step past it to the next tab.
        std::getline(s, bytes, '\t');
        std::getline(s, r.kind, '\t');
        std::getline(s, count, '\t');
        // std::stol throws on text that does not start with a number, so every row needs a count
        // or "None" in its fourth column.
        r.triangles = count == "None" ? -1 : std::stol(count);
        rows.push_back(r);
    }
    return rows;
}

// Box of a binary file's vertices as the loader places them (z negated), read independently.
core::aabbox3df binary_box(const std::string& bytes, u32 n)
{
    core::aabbox3df box;
    for (u32 k = 0; k < n; ++k) {
        for (int v = 0; v < 3; ++v) {
            float p[3];
            // Skips 84 bytes of header and count, 50 for each earlier triangle and 12 for the
            // normal: vertex 2 of triangle 1 starts at 84 + 50 + 12 + 24 = 170. The copy is needed
            // because 50-byte records leave the floats unaligned.
            std::memcpy(p, bytes.data() + 84 + 50 * k + 12 + 12 * v, 12);
            const core::vector3df q(p[0], p[1], -p[2]);
            // A default box already spans -1 to 1, so the first point must replace it instead of
            // widening it. With n at 0 that default would come back, which is why the caller asks
            // only for files with triangles.
            if (k == 0 && v == 0)
                box.reset(q);
            else
                box.addInternalPoint(q);
        }
    }
    return box;
}

TEST_F(Stl_loader, RealFilesFromCadTools)
{
    const std::string shared = test_support::shared_dir();
    if (shared.empty() || !std::filesystem::exists(shared + "/stl-samples/MANIFEST.tsv"))
        GTEST_SKIP() << "shared STL samples not present";
    const std::string dir = shared + "/stl-samples";
    // Files whose text is broken: refused, no triangles.
    const std::map<std::string, std::string> refused = {
        {"malformed/openscad_empty_0bytes.stl", "too short"},
        {"malformed/openscad_invalidvertex.stl", "not a number"},
        {"malformed/openscad_toomanyvertices.stl", "expected 'endloop'"},
        {"malformed/openscad_unparseable.stl", "not valid ASCII STL"},
    };
    const std::vector<Manifest_row> rows = read_manifest(dir);
    // Guards against a manifest that is unreadable or cut short, with which the loop would check
    // little or nothing and still pass.
    ASSERT_GT(rows.size(), 30u);
    for (const Manifest_row& r : rows) {
        SCOPED_TRACE(r.file);
        const std::string bytes = test_support::read_file(dir + "/" + r.file);
        // The name includes the sample's folder, so files of the same name in different folders do
        // not collide in the mesh cache.
        scene::IMesh* m = load(bytes, r.file);
        ASSERT_NE(m, nullptr);
        const auto bad = refused.find(r.file);
        if (bad != refused.end()) {
            EXPECT_EQ(triangle_count(m), 0u);
            EXPECT_NE(console_.find("refused"), std::string::npos) << console_;
            EXPECT_NE(console_.find(bad->second), std::string::npos) << console_;
            continue;
        }
        // A file outside the refused list must have a known count; a "None" row, held as -1, fails
        // here before the cast to unsigned could turn it into a huge number.
        ASSERT_GE(r.triangles, 0);
        EXPECT_EQ(triangle_count(m), static_cast<u32>(r.triangles));
        // Matches each kind that begins with "binary", while the silence check below wants the
        // exact word, so a file of a variant kind may print a note and still has its box checked.
        if (r.kind.rfind("binary", 0) == 0 && r.triangles > 0) {
            EXPECT_EQ(m->getBoundingBox(), binary_box(bytes, static_cast<u32>(r.triangles)));
        }
        if (r.kind == "binary" || r.kind == "ascii") {
            EXPECT_EQ(console_, "");
        }
    }
}

} // namespace
