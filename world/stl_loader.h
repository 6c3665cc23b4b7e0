// Mesh loader for STL files of any size: cuts the triangle stream into mesh buffers of at most
// 65535 vertices (the engine's 16-bit index limit) and returns one static mesh. Vertices are
// written straight into the buffer being filled, with no staging copy.
#pragma once

#include <irrlicht.h>

#include <string>

class CLargeBinarySTLMeshFileLoader : public irr::scene::IMeshLoader {
public:
    CLargeBinarySTLMeshFileLoader();
    ~CLargeBinarySTLMeshFileLoader() override;

    /// True for names whose text after the last full stop is "stl" in any case, or ending in ".".
    bool isALoadableFileExtension(const irr::io::path& filename) const override;

    /// The mesh (one reference for the caller). A file that is not well-formed STL is refused
    /// with one console line naming it and the reason, and yields a mesh without triangles, so
    /// that no other loader reads it as something it is not. Null only without staging memory.
    irr::scene::IAnimatedMesh* createMesh(irr::io::IReadFile* file) override;

    irr::u16* staging_indices; ///< 0, 1, ..., 65534, copied into each buffer
    /// The reason the last refused file was refused (kept until the next refusal).
    std::string last_refusal;
    /// No console line for a refusal: the caller reports `last_refusal` itself.
    bool quiet = false;

private:
    class Builder;
    irr::u8* read_block; ///< triangle records read at once
};

/// Vertices per mesh buffer; a multiple of 3, so buffers end on a triangle boundary.
constexpr irr::u32 stl_buffer_vertices = 65535;
