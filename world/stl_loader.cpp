#include "world/stl_loader.h"

#include "base/console_text.h"

#include <cctype>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

using namespace irr;

namespace {

constexpr u32 record_size = 50;
constexpr u32 records_per_block = 4096;
constexpr long header_size = 84;

f32 read_f32(const u8* p)
{
    // STL is little-endian, as is every platform the engine's 1.8 build targets here.
    f32 f;
    std::memcpy(&f, p, 4);
    return f;
}

void refuse(CLargeBinarySTLMeshFileLoader& loader, io::IReadFile* file, const std::string& reason)
{
    loader.last_refusal = reason;
    if (loader.quiet)
        return;
    console_printf("STL file '%s' refused: %s\n", console_text(file->getFileName().c_str(), 200).c_str(), reason.c_str());
}

// A word of the file as the console shows it: escaped and cut.
std::string quoted(const std::string& word) { return "'" + console_text(word, 40) + "'"; }

// A vertex off at infinity (or not a number) gives its part a box the engine culls, and the
// arch would never fire the lap gate.
bool finite(const f32 v[3]) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Fresh vertex memory is faulted in one call rather than page by page; on a large mesh the
// page faults otherwise cost more than the whole conversion. A hint only: failure is harmless.
void prefault(void* memory, size_t bytes)
{
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(memory) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + bytes) & ~(page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)memory;
    (void)bytes;
#endif
}

constexpr u8 utf8_mark[3] = {0xEF, 0xBB, 0xBF};

bool blank(u8 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Text STL starts with "solid" after an optional UTF-8 byte order mark and any white space.
bool starts_with_solid(io::IReadFile* file, long size)
{
    static const char word[] = "solid";
    u8 chunk[4096];
    long at = 0;
    int matched = 0;
    bool mark = true;
    file->seek(0);
    while (at < size) {
        const s32 got = file->read(chunk, static_cast<u32>(size - at < 4096 ? size - at : 4096));
        if (got <= 0)
            return false;
        for (s32 i = 0; i < got; ++i, ++at) {
            const u8 c = chunk[i];
            if (mark && at < 3 && c == utf8_mark[at])
                continue;
            mark = false;
            if (!matched && blank(c))
                continue;
            if (std::tolower(c) != word[matched])
                return false;
            if (++matched == 5)
                return true;
        }
    }
    return false;
}

} // namespace

// Collects triangles into the staging area and flushes full buffers into the mesh.
// Writes triangles straight into the mesh buffer being filled and hands full buffers to the mesh.
class CLargeBinarySTLMeshFileLoader::Builder {
public:
    explicit Builder(CLargeBinarySTLMeshFileLoader& loader) : loader_(loader), mesh_(new scene::SMesh()) {}
    ~Builder()
    {
        if (current_)
            current_->drop();
        if (mesh_)
            mesh_->drop();
    }

    /// Triangles still to come when the file says so; sizes the buffers exactly.
    void expect(u32 triangles) { remaining_ = triangles; }

    // Vertex 2, 1, 3 of the file with z negated: left-handed coordinates, same outward side.
    void add(const f32 normal[3], const f32 v1[3], const f32 v2[3], const f32 v3[3])
    {
        if (current_ && used_ == stl_buffer_vertices)
            flush();
        if (!current_)
            open();
        const core::vector3df n(normal[0], normal[1], -normal[2]);
        const f32* order[3] = {v2, v1, v3};
        if (used_ == 0)
            box_.reset(v2[0], v2[1], -v2[2]);
        for (const f32* v : order) {
            video::S3DVertex& out = vertices_[used_++];
            out.Pos.set(v[0], v[1], -v[2]);
            box_.addInternalPoint(out.Pos);
            out.Normal = n;
            out.Color = video::SColor(0xFFFFFFFF);
            out.TCoords.set(0, 0);
        }
        if (remaining_)
            --remaining_;
    }

    scene::IAnimatedMesh* finish()
    {
        // The last flush always happens, so an empty file still gives one (empty) buffer.
        flush();
        mesh_->recalculateBoundingBox();
        scene::SAnimatedMesh* animated = new scene::SAnimatedMesh(mesh_);
        animated->recalculateBoundingBox();
        mesh_->drop();
        mesh_ = 0;
        return animated;
    }

    void discard()
    {
        if (current_)
            current_->drop();
        current_ = 0;
        mesh_->drop();
        mesh_ = new scene::SMesh();
        used_ = 0;
        remaining_ = 0;
    }

private:
    void open()
    {
        const u32 capacity = remaining_ && remaining_ < stl_buffer_vertices / 3 ? remaining_ * 3 : stl_buffer_vertices;
        current_ = new scene::SMeshBuffer();
        current_->Vertices.set_used(capacity);
        prefault(current_->Vertices.pointer(), capacity * sizeof(video::S3DVertex));
        vertices_ = current_->Vertices.pointer();
        used_ = 0;
    }

    void flush()
    {
        if (!current_) {
            current_ = new scene::SMeshBuffer();
            used_ = 0;
        }
        if (used_ < current_->Vertices.size()) {
            current_->Vertices.set_used(used_);
            current_->Vertices.reallocate(used_);
        }
        current_->Indices.set_used(used_);
        if (used_)
            std::memcpy(current_->Indices.pointer(), loader_.staging_indices, used_ * sizeof(u16));
        // The tight box of the buffer's vertices, gathered while they were written.
        if (used_)
            current_->BoundingBox = box_;
        else
            current_->BoundingBox.reset(0, 0, 0);
        mesh_->addMeshBuffer(current_);
        current_->drop();
        current_ = 0;
        used_ = 0;
    }

    CLargeBinarySTLMeshFileLoader& loader_;
    scene::SMesh* mesh_;
    scene::SMeshBuffer* current_ = 0;
    video::S3DVertex* vertices_ = 0;
    u32 used_ = 0;
    u32 remaining_ = 0;
    core::aabbox3df box_;
};

CLargeBinarySTLMeshFileLoader::CLargeBinarySTLMeshFileLoader()
    : staging_indices(new u16[stl_buffer_vertices]), read_block(new u8[records_per_block * record_size])
{
    for (u32 i = 0; i < stl_buffer_vertices; ++i)
        staging_indices[i] = static_cast<u16>(i);
}

CLargeBinarySTLMeshFileLoader::~CLargeBinarySTLMeshFileLoader()
{
    delete[] staging_indices;
    delete[] read_block;
}

bool CLargeBinarySTLMeshFileLoader::isALoadableFileExtension(const io::path& filename) const
{
    return core::hasFileExtension(filename, "stl");
}

namespace {

// ASCII STL: solid / facet normal / outer loop / 3 vertices / endloop / endfacet / endsolid,
// keywords in any case, several solids per file.
class Ascii_reader {
public:
    Ascii_reader(const char* text, size_t size) : p_(text), end_(text + size) {}

    template <class Add>
    bool parse(Add add, std::string& error)
    {
        std::string word;
        bool any_solid = false;
        while (next(word)) {
            if (!is(word, "solid"))
                return fail(error, "expected 'solid', found " + quoted(word));
            any_solid = true;
            skip_line(); // the solid's name
            for (;;) {
                if (!next(word))
                    return fail(error, "missing 'endsolid'");
                if (is(word, "endsolid")) {
                    skip_line();
                    break;
                }
                f32 n[3], v[3][3];
                if (!is(word, "facet"))
                    return fail(error, "expected 'facet' or 'endsolid', found " + quoted(word));
                if (!expect("normal", error) || !numbers(n, error, false) || !expect("outer", error) ||
                    !expect("loop", error))
                    return false;
                for (auto& vertex : v)
                    if (!expect("vertex", error) || !numbers(vertex, error, true))
                        return false;
                if (!expect("endloop", error) || !expect("endfacet", error))
                    return false;
                add(n, v[0], v[1], v[2]);
            }
        }
        if (!any_solid)
            return fail(error, "no 'solid' found");
        return true;
    }

private:
    bool fail(std::string& error, const std::string& what)
    {
        error = "line " + std::to_string(line_) + ": " + what;
        return false;
    }
    static bool is(const std::string& word, const char* keyword)
    {
        if (word.size() != std::strlen(keyword))
            return false;
        for (size_t i = 0; i < word.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(word[i])) != keyword[i])
                return false;
        return true;
    }
    bool next(std::string& word)
    {
        while (p_ < end_ && std::isspace(static_cast<unsigned char>(*p_))) {
            if (*p_ == '\n')
                ++line_;
            ++p_;
        }
        const char* start = p_;
        while (p_ < end_ && !std::isspace(static_cast<unsigned char>(*p_)))
            ++p_;
        word.assign(start, p_);
        return !word.empty();
    }
    void skip_line()
    {
        while (p_ < end_ && *p_ != '\n')
            ++p_;
    }
    bool expect(const char* keyword, std::string& error)
    {
        std::string word;
        if (!next(word))
            return fail(error, std::string("expected '") + keyword + "', found the end of the file");
        if (!is(word, keyword))
            return fail(error, std::string("expected '") + keyword + "', found " + quoted(word));
        return true;
    }
    // Vertices must be finite (see finite). Normals only light the faces and some tools
    // write nan for degenerate ones: taken as they are.
    bool numbers(f32 out[3], std::string& error, bool check_finite)
    {
        std::string word;
        for (int i = 0; i < 3; ++i) {
            if (!next(word))
                return fail(error, "expected a number, found the end of the file");
            if (!number(word, out[i]))
                return fail(error, quoted(word) + " is not a number");
            if (check_finite && !std::isfinite(out[i]))
                return fail(error, quoted(word) + " is not a finite coordinate");
        }
        return true;
    }

    // A decimal number in single precision. One too small for it reads as zero (or the nearest
    // subnormal) as printf-written files expect; one too large becomes infinite.
    static bool number(const std::string& word, f32& out)
    {
        const char* first = word.c_str();
        const char* const last = first + word.size();
        if (*first == '+')
            ++first;
        auto r = std::from_chars(first, last, out);
        if (r.ptr != last)
            return false;
        if (r.ec == std::errc())
            return true;
        if (r.ec != std::errc::result_out_of_range)
            return false;
        double wide = 0;
        r = std::from_chars(first, last, wide);
        const bool negative = *first == '-';
        if (r.ec == std::errc()) {
            out = static_cast<f32>(wide); // below the float range: rounds to a subnormal or zero
            return true;
        }
        // Beyond even a double: the exponent's sign says which way.
        const char* e = first;
        while (e < last && *e != 'e' && *e != 'E')
            ++e;
        const bool tiny = e + 1 < last && e[1] == '-';
        out = tiny ? (negative ? -0.0f : 0.0f) : (negative ? -HUGE_VALF : HUGE_VALF);
        return true;
    }

    const char* p_;
    const char* end_;
    long line_ = 1;
};

} // namespace

scene::IAnimatedMesh* CLargeBinarySTLMeshFileLoader::createMesh(io::IReadFile* file)
{
    if (!staging_indices || !read_block || !file)
        return 0;

    Builder builder(*this);
    const long size = file->getSize();
    u8 header[header_size];
    const long got = size > 0 ? file->read(header, size < header_size ? size : header_size) : 0;
    if (got < 0) {
        refuse(*this, file, "it cannot be read");
        return builder.finish();
    }

    const bool ascii_start = starts_with_solid(file, size);
    u32 count = 0;
    if (got == header_size)
        std::memcpy(&count, header + 80, 4);
    const unsigned long long needed = header_size + static_cast<unsigned long long>(count) * record_size;
    const bool binary_fits = got == header_size && needed <= static_cast<unsigned long long>(size);

    const auto load_binary = [&]() {
        // A note, not a refusal: it goes with the engine's own log, off the console's lines.
        if (needed < static_cast<unsigned long long>(size))
            std::fprintf(stderr, "STL file '%s': ignored %llu bytes after its %u triangles\n",
                         console_text(file->getFileName().c_str(), 200).c_str(),
                         static_cast<unsigned long long>(size) - needed, count);
        file->seek(header_size);
        builder.expect(count);
        for (u32 done = 0; done < count;) {
            const u32 n = count - done < records_per_block ? count - done : records_per_block;
            if (file->read(read_block, static_cast<s32>(n * record_size)) != static_cast<s32>(n * record_size)) {
                refuse(*this, file, "a read failed after " + std::to_string(done) + " triangles");
                builder.discard();
                break;
            }
            bool all_finite = true;
            for (u32 k = 0; k < n; ++k) {
                const u8* r = read_block + k * record_size;
                const f32 normal[3] = {read_f32(r), read_f32(r + 4), read_f32(r + 8)};
                const f32 v1[3] = {read_f32(r + 12), read_f32(r + 16), read_f32(r + 20)};
                const f32 v2[3] = {read_f32(r + 24), read_f32(r + 28), read_f32(r + 32)};
                const f32 v3[3] = {read_f32(r + 36), read_f32(r + 40), read_f32(r + 44)};
                if (!(all_finite = finite(v1) && finite(v2) && finite(v3))) {
                    refuse(*this, file, "triangle " + std::to_string(done + k + 1) +
                                     " has a vertex that is not a finite number (infinite or NaN)");
                    break;
                }
                builder.add(normal, v1, v2, v3);
            }
            if (!all_finite) {
                builder.discard();
                break;
            }
            done += n;
        }
        return builder.finish();
    };

    // Records that fill the file exactly make it binary, even when the header says "solid".
    if (binary_fits && (needed == static_cast<unsigned long long>(size) || !ascii_start))
        return load_binary();

    if (ascii_start) {
        std::string text(static_cast<size_t>(size), '\0');
        file->seek(0);
        if (file->read(&text[0], static_cast<s32>(size)) != static_cast<s32>(size)) {
            refuse(*this, file, "it cannot be read");
            return builder.finish();
        }
        std::string error;
        const size_t skip = text.size() >= 3 && std::memcmp(text.data(), utf8_mark, 3) == 0 ? 3 : 0;
        Ascii_reader reader(text.data() + skip, text.size() - skip);
        const bool ok = reader.parse(
            [&](const f32* n, const f32* a, const f32* b, const f32* c) { builder.add(n, a, b, c); }, error);
        if (ok)
            return builder.finish();
        builder.discard();
        // Binary with a "solid" header and stray bytes after its records.
        if (binary_fits)
            return load_binary();
        refuse(*this, file, "not valid ASCII STL (" + error + ")");
        return builder.finish();
    }

    if (got < header_size)
        refuse(*this, file, "too short for STL (" + std::to_string(size) + " bytes)");
    else
        refuse(*this, file, "truncated: its " + std::to_string(count) + " triangles need " + std::to_string(needed) +
                         " bytes, the file has " + std::to_string(size));
    return builder.finish();
}
