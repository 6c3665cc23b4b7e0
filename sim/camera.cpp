/*
 * Turns a robot's described cameras into pictures of the scene drawn off screen, and supplies the
 * table entry through which cameras are read, listed and set up. A view is first recorded: the
 * scene graph is walked, culled and flattened into an Sdrawing. That drawing is then given to a
 * driver, and the pixels are read back from its render target. Because the two steps are separate,
 * Cpicture_twin can draw a recorded picture on its own thread with a second driver. It passes one
 * job at a time through the stages idle, drawing and drawn, and the stage decides which thread may
 * touch the job.
 */
#include "sim/camera.h"

#include "base/description_words.h"
#include "sim/robot.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>

using namespace irr;

namespace {

// Cameras have no ranges: they add nothing to the readings.
void described_cameras(const Srobot_description&, std::vector<Sdescribed_sensor>&) {}

void hello_cameras(const Srobot_description& robot, nlohmann::json& list)
{
    for (const Scamera_description& c : robot.cameras)
        list.push_back({{"name", c.name},       {"forward_mm", c.forward}, {"right_mm", c.right}, {"up_mm", c.up},
                        {"yaw_deg", c.yaw},     {"pitch_deg", c.pitch},    {"fov_deg", c.fov},    {"width", c.width},
                        {"height", c.height},   {"every", c.every},        {"format", "rgb8"}});
}

// The camera is built in a local and appended after its words and its mount have been accepted, so
// a failing line leaves robot.cameras as it was. The count is checked first, which means a full
// robot refuses the line before reading any of it.
bool read_camera(Csensor_line& line, Srobot_description& robot)
{
    if (static_cast<int>(robot.cameras.size()) >= robot_limits::max_cameras)
        return line.fail("more than " + std::to_string(robot_limits::max_cameras) + " cameras");
    Scamera_description c;
    c.name = line.name();
    c.line = line.line();
    std::string word;
    while (line.next(word)) {
        bool ok = true;
        if (word == "aim") {
            // Straight up or down the picture would have no up.
            ok = line.number(word, "a yaw in degrees", -360, 360, false, c.yaw) &&
                 line.number(word, "a pitch in degrees", -85, 85, false, c.pitch);
        } else if (word == "fov") {
            ok = line.number(word, "a field of view in degrees", 10, 170, false, c.fov);
        } else if (word == "size") {
            // Read as doubles so that a fraction can be seen and refused: a width of 640.5 fails
            // here, where a cast straight to int would have quietly made it 640.
            double width = 0, height = 0;
            ok = line.number(word, "a width in pixels", 8, robot_limits::max_picture_width, false, width) &&
                 line.number(word, "a height in pixels", 8, robot_limits::max_picture_height, false, height);
            if (ok && (width != std::floor(width) || height != std::floor(height)))
                return line.fail("a picture's size is in whole pixels, not " + quoted_word(line.back(2)) + " " +
                                 quoted_word(line.back(1)));
            c.width = static_cast<int>(width);
            c.height = static_cast<int>(height);
        } else if (word == "every") {
            ok = line.whole(word, "a count of steps", 1, 100000, c.every);
        } else {
            return line.unknown(word);
        }
        if (!ok)
            return false;
    }
    if (!line.mount(c.forward, c.right, c.up))
        return false;
    robot.cameras.push_back(c);
    return true;
}

void camera_mounts(const Srobot_description& robot, std::vector<Ssensor_mount>& out)
{
    for (const Scamera_description& c : robot.cameras)
        out.push_back({c.name, c.line, c.forward, c.right, c.up, camera_reach});
}

// No part and no readings: each camera's last picture in the state.
void build_cameras(Crobot& r, Csensor_build&)
{
    // Pictures and picture_taken run parallel to description().cameras, one entry per camera in
    // the same order. A picture starts black with three bytes a pixel, so 320 × 240 takes 230400
    // bytes; the cast to size_t comes first so that the product is not worked out in int.
    r.state.pictures.clear();
    for (const Scamera_description& c : r.description().cameras)
        r.state.pictures.emplace_back(static_cast<size_t>(c.width) * c.height * 3, u8(0));
    r.state.picture_taken.assign(r.description().cameras.size(), 0);
}

} // namespace

// The initialisers match Ssensor_kind's fields by position, so their order matters. The const is
// visible to other translation units because the header declares it extern; a namespace-scope
// const is otherwise local to its own.
const Ssensor_kind camera_kind = {"camera",       "cameras",   "pictures",   "",           "",           false,
                                  described_cameras, hello_cameras, read_camera, camera_mounts, build_cameras,
                                  NEEDS_PICTURES};

// Builds the view in the robot's frame, then moves it into the world with the chassis's absolute
// transformation. That matrix is the one the node last stored, so it must be up to date before the
// call; this differs from record_node, which works places out from the relative ones.
Sview camera_view(const scene::ISceneNode* chassis, const Scamera_description& c)
{
    // The robot's frame: +x forward, -y up, +z to the right.
    const f32 yaw = static_cast<f32>(c.yaw * core::DEGTORAD64), pitch = static_cast<f32>(c.pitch * core::DEGTORAD64);
    core::vector3df eye(static_cast<f32>(c.forward), -static_cast<f32>(c.up), static_cast<f32>(c.right));
    // Yaw turns toward +z and pitch lifts toward -y: yaw 0 and pitch 0 give (1, 0, 0), yaw 90
    // gives (0, 0, 1), and pitch 30 alone gives about (0.87, -0.5, 0).
    core::vector3df ahead(std::cos(pitch) * std::cos(yaw), -std::sin(pitch), std::cos(pitch) * std::sin(yaw));
    core::vector3df up(0, -1, 0);
    const core::matrix4& m = chassis->getAbsoluteTransformation();
    // The eye is a point and takes the chassis's translation as well; the two directions below
    // must take its rotation alone, or they would point somewhere that depends on where the robot
    // stands.
    m.transformVect(eye);
    m.rotateVect(ahead);
    m.rotateVect(up);
    Sview v;
    v.eye = eye;
    // The look-at matrix needs a direction, not a distance, so 1000 is just a point well clear of
    // the eye.
    v.target = eye + ahead * 1000.0f;
    v.up = up;
    v.horizontal_fov = static_cast<f32>(c.fov * core::DEGTORAD64);
    return v;
}

Cpicture_renderer::Cpicture_renderer(video::IVideoDriver* driver, scene::ISceneManager* smgr)
    : driver_(driver), smgr_(smgr)
{
}

// One drop per piece is right for both sorts: a buffer passed through whole was grabbed in
// pieces(), and a cut one still has the reference from its creation. The driver must still be
// alive here, since the targets are removed through it.
Cpicture_renderer::~Cpicture_renderer()
{
    for (auto& m : pieces_) {
        for (Spiece& p : m.second)
            p.buffer->drop();
        m.first->drop();
    }
    for (auto& t : targets_)
        if (t.second)
            driver_->removeTexture(t.second);
}

// These are read when a drawing is rendered, not when it is recorded, so a drawing recorded
// earlier takes the new sky. They must therefore stay unchanged while a twin is drawing.
void Cpicture_renderer::set_sky(video::SColor sky, f32 fog_start, f32 fog_end)
{
    sky_ = sky;
    fog_start_ = fog_start;
    fog_end_ = fog_end;
}

// A box is rejected when all eight corners lie outside one and the same plane. The test errs
// toward keeping: a box beyond a corner of the frustum may pass although nothing of it shows,
// which costs drawing time but never drops something visible. Box and planes must both be in world
// space.
bool Cpicture_renderer::seen(const core::aabbox3df& box, const scene::SViewFrustum& frustum)
{
    core::vector3df corners[8];
    box.getEdges(corners);
    for (int p = 0; p < scene::SViewFrustum::VF_PLANE_COUNT; ++p) {
        bool inside = false;
        for (const core::vector3df& c : corners)
            if (frustum.planes[p].classifyPointRelation(c) != core::ISREL3D_FRONT) {
                inside = true;
                break;
            }
        if (!inside)
            return false;
    }
    return true;
}

// Cuts a mesh's buffers once and keeps the result under the mesh's pointer. Grabbing the mesh
// keeps that address from being reused by another one. Geometry changed after the first call does
// not reach the cut copies. The returned reference stays valid as more meshes are added, because
// std::map does not move its elements.
const std::vector<Cpicture_renderer::Spiece>& Cpicture_renderer::pieces(scene::IMesh* mesh)
{
    auto found = pieces_.find(mesh);
    if (found != pieces_.end())
        return found->second;
    mesh->grab();
    std::vector<Spiece>& out = pieces_[mesh];
    constexpr int cells = 24;        // per side of the buffer's footprint
    constexpr u32 most = 60000;      // vertices of a piece, within 16-bit indices
    for (u32 b = 0; b < mesh->getMeshBufferCount(); ++b) {
        scene::IMeshBuffer* buffer = mesh->getMeshBuffer(b);
        // Only the software driver gains: a graphics card culls and transforms for itself.
        if (driver_->getDriverType() != video::EDT_BURNINGSVIDEO || buffer->getVertexType() != video::EVT_STANDARD ||
            buffer->getIndexCount() < 3 * 256) {
            buffer->grab();
            out.push_back({buffer, b});
            continue;
        }
        const video::S3DVertex* vertices = static_cast<const video::S3DVertex*>(buffer->getVertices());
        const u32 vertex_count = buffer->getVertexCount();
        const core::aabbox3df box = buffer->getBoundingBox();
        const core::vector3df extent = box.getExtent();
        // getIndices returns 16-bit values whatever the buffer holds, so 32-bit indices have to be
        // read through a cast.
        auto index = [&](u32 i) -> u32 {
            return buffer->getIndexType() == video::EIT_16BIT ? buffer->getIndices()[i]
                                                             : reinterpret_cast<const u32*>(buffer->getIndices())[i];
        };
        // Corners that differ only in their normal are one: the track is drawn without light.
        using Scorner = std::array<u32, 6>;
        // Position fills words 0 to 2, texture coordinates 3 and 4, colour 5. Comparing the raw
        // bits gives the map a strict order even for odd float values; two corners merge only when
        // these bits are identical, and the merged one keeps the first corner's normal.
        auto key = [](const video::S3DVertex& v) {
            Scorner k;
            std::memcpy(&k[0], &v.Pos, 12);
            std::memcpy(&k[3], &v.TCoords, 8);
            k[5] = v.Color.color;
            return k;
        };
        struct Sbuilding {
            scene::SMeshBuffer* buffer = nullptr;
            std::map<Scorner, u16> remap;
        };
        std::map<int, Sbuilding> building;
        // Hands the finished buffer to the output and leaves the cell ready to start another. The
        // remap has to be emptied with it, as its indices count within that one buffer.
        auto finish = [&](Sbuilding& piece) {
            if (!piece.buffer)
                return;
            piece.buffer->recalculateBoundingBox();
            out.push_back({piece.buffer, b});
            piece.buffer = nullptr;
            piece.remap.clear();
        };
        // Leftover indices that make no whole triangle are not reached, and a triangle pointing
        // past the vertices is skipped before it is used to read them.
        for (u32 t = 0; t + 2 < buffer->getIndexCount(); t += 3) {
            const u32 corner[3] = {index(t), index(t + 1), index(t + 2)};
            if (corner[0] >= vertex_count || corner[1] >= vertex_count || corner[2] >= vertex_count)
                continue;
            // The centre puts each triangle into exactly one cell, so none is drawn twice. Parts
            // of it may stick out of the cell; the bounding box is worked out from the vertices in
            // finish, so culling still sees them.
            const core::vector3df centre =
                (vertices[corner[0]].Pos + vertices[corner[1]].Pos + vertices[corner[2]].Pos) / 3.0f;
            // Gives a cell from 0 to 23. With low 0 and size 4800, a centre at 1000 falls in cell
            // 5, while one at 4800 would give 24 and is brought back to 23. A flat side has size 0
            // and uses cell 0 instead of dividing by it.
            auto cell = [&](f32 v, f32 low, f32 size) {
                return size > 0 ? std::min(cells - 1, std::max(0, static_cast<int>((v - low) / size * cells))) : 0;
            };
            Sbuilding& piece = building[cell(centre.X, box.MinEdge.X, extent.X) * cells +
                                        cell(centre.Z, box.MinEdge.Z, extent.Z)];
            // Checked before a triangle is added, with room for three new corners, so a triangle
            // is never split between buffers: at 59997 vertices it still fits, at 59998 a new
            // buffer starts. Indices thus stay at 59999 or below and the cast to u16 loses
            // nothing.
            if (piece.buffer && piece.buffer->Vertices.size() + 3 > most)
                finish(piece);
            if (!piece.buffer)
                piece.buffer = new scene::SMeshBuffer();
            for (u32 c : corner) {
                const Scorner k = key(vertices[c]);
                auto at = piece.remap.find(k);
                if (at == piece.remap.end()) {
                    at = piece.remap.emplace(k, static_cast<u16>(piece.buffer->Vertices.size())).first;
                    piece.buffer->Vertices.push_back(vertices[c]);
                }
                piece.buffer->Indices.push_back(at->second);
            }
        }
        for (auto& piece : building)
            finish(piece.second);
    }
    return out;
}

// Adds the meshes at and below this node that belong to the pass asked for, opaque or transparent.
// A hidden or invisible node ends the walk for its whole subtree, whereas a node that is merely
// out of view does not: its children are still visited, since they may stand outside its box.
void Cpicture_renderer::record_node(scene::ISceneNode* node, const core::matrix4& parent,
                                    const std::vector<const scene::ISceneNode*>& hidden,
                                    const scene::SViewFrustum& frustum, bool transparent, Sdrawing& out)
{
    if (!node->isVisible() || std::find(hidden.begin(), hidden.end(), node) != hidden.end())
        return;
    // Where the node stands worked out from its parent, as drawing does: without a window the
    // track's nodes are never animated, so their own absolute transformations are not kept.
    const core::matrix4 place = parent * node->getRelativeTransformation();
    const scene::ESCENE_NODE_TYPE type = node->getType();
    if (type == scene::ESNT_MESH || type == scene::ESNT_CUBE || type == scene::ESNT_SPHERE) {
        scene::IMeshSceneNode* mesh_node = static_cast<scene::IMeshSceneNode*>(node);
        scene::IMesh* mesh = mesh_node->getMesh();
        // Whole meshes outside the view are passed over, as the engine's box culling does, and
        // so are the pieces of the large ones.
        core::aabbox3df whole = node->getBoundingBox();
        // The box is in the node's own space and the frustum in the world's, so it is moved first.
        // Testing the whole mesh before calling pieces() also means that a mesh is not cut until
        // it first comes into view.
        place.transformBoxEx(whole);
        if (mesh && seen(whole, frustum)) {
            for (const Spiece& p : pieces(mesh)) {
                if (p.material >= node->getMaterialCount())
                    continue;
                // A drawing keeps where the material lives: a node that reads its mesh's
                // materials hands out one copy, which the next call overwrites.
                const video::SMaterial& material = mesh_node->isReadOnlyMaterials()
                                                       ? mesh->getMeshBuffer(p.material)->getMaterial()
                                                       : node->getMaterial(p.material);
                video::IMaterialRenderer* r = driver_->getMaterialRenderer(material.MaterialType);
                // Each piece is taken in one of the two passes and passed over in the other. A
                // material without a renderer counts as opaque.
                if ((r && r->isTransparent()) != transparent)
                    continue;
                core::aabbox3df box = p.buffer->getBoundingBox();
                place.transformBoxEx(box);
                if (!seen(box, frustum))
                    continue;
                // The item holds plain pointers to the buffer and the material and takes no
                // reference, so the nodes and meshes must outlive the drawing. The matrix is a
                // copy, so nodes that move afterwards do not change what was recorded.
                out.items.push_back({p.buffer, &material, place});
            }
        }
    }
    for (scene::ISceneNode* child : node->getChildren())
        record_node(child, place, hidden, frustum, transparent, out);
}

namespace {

// Used by both record and render, so that what is culled and what is drawn agree. The engine wants
// the vertical angle: 90 degrees across at 640 × 480 has aspect 1.333, and 2·atan(1 / 1.333) gives
// about 73.7 degrees.
void projection_of(const Sview& view, int width, int height, core::matrix4& projection, core::matrix4& camera)
{
    const f32 aspect = static_cast<f32>(width) / static_cast<f32>(height);
    const f32 vertical = 2 * std::atan(std::tan(view.horizontal_fov / 2) / aspect);
    projection.buildProjectionMatrixPerspectiveFovLH(vertical, aspect, view.near_value, view.far_value);
    camera.buildCameraLookAtMatrixLH(view.eye, view.target, view.up);
}

} // namespace

// Refills `out` from nothing, keeping the vector's storage for the next picture. A size of zero or
// less leaves it without items and returns before the height is divided by. The scene is walked
// twice, so that transparent pieces come after all the opaque ones.
void Cpicture_renderer::record(const Sview& view, int width, int height,
                               const std::vector<const scene::ISceneNode*>& hidden, Sdrawing& out)
{
    out.view = view;
    out.width = width;
    out.height = height;
    out.items.clear();
    if (width <= 0 || height <= 0)
        return;
    core::matrix4 projection, camera;
    projection_of(view, width, height, projection, camera);
    scene::SViewFrustum frustum(projection * camera);
    for (bool transparent : {false, true})
        record_node(smgr_->getRootSceneNode(), core::IdentityMatrix, hidden, frustum, transparent, out);
}

// Works on the driver and targets it is given and reads just the sky and fog from the renderer,
// which is what lets the twin's thread call it with its own. The same size reuses the same
// texture, so a later picture overwrites an earlier one.
video::ITexture* Cpicture_renderer::render(video::IVideoDriver* driver,
                                           std::map<std::pair<int, int>, video::ITexture*>& targets,
                                           const Sdrawing& d,
                                           const std::map<video::ITexture*, video::ITexture*>* twins) const
{
    const core::dimension2du screen = driver->getScreenSize();
    if (d.width <= 0 || d.height <= 0 || static_cast<u32>(d.width) > screen.Width ||
        static_cast<u32>(d.height) > screen.Height || !driver->queryFeature(video::EVDF_RENDER_TO_TARGET))
        return nullptr;
    // The reference points into the map, so a new target is stored by the assignment. If making it
    // fails, a null stays there, the next call tries again, and the destructor skips it.
    video::ITexture*& target = targets[{d.width, d.height}];
    if (!target) {
        target = driver->addRenderTargetTexture(core::dimension2du(d.width, d.height), "picture", video::ECF_A8R8G8B8);
        if (!target)
            return nullptr;
    }
    if (!driver->setRenderTarget(target, true, true, sky_))
        return nullptr;
    // A view without fog still sets it, but starting at 1e9, far beyond the default far plane of
    // 15000, so nothing drawn reaches it.
    driver->setFog(sky_, video::EFT_FOG_LINEAR, d.view.fog ? fog_start_ : 1e9f, d.view.fog ? fog_end_ : 2e9f, 0.01f,
                   false, false);
    core::matrix4 projection, camera;
    projection_of(d.view, d.width, d.height, projection, camera);
    driver->setTransform(video::ETS_PROJECTION, projection);
    driver->setTransform(video::ETS_VIEW, camera);
    for (const Sdrawing::Sitem& item : d.items) {
        driver->setTransform(video::ETS_WORLD, item.world);
        if (twins) {
            // Changed in a copy, because the material belongs to a scene node that the other
            // driver may be reading at the same time. A texture with no twin becomes null instead
            // of being passed to a driver that does not own it.
            video::SMaterial m = *item.material;
            for (u32 t = 0; t < video::MATERIAL_MAX_TEXTURES; ++t) {
                const auto twin = m.TextureLayer[t].Texture ? twins->find(m.TextureLayer[t].Texture) : twins->end();
                m.TextureLayer[t].Texture = twin != twins->end() ? twin->second : nullptr;
            }
            driver->setMaterial(m);
        } else {
            driver->setMaterial(*item.material);
        }
        driver->drawMeshBuffer(item.buffer);
    }
    driver->setRenderTarget(0, false, false);
    return target;
}

video::ITexture* Cpicture_renderer::draw(const Sview& view, int width, int height,
                                         const std::vector<const scene::ISceneNode*>& hidden)
{
    record(view, width, height, hidden, drawing_);
    return render(driver_, targets_, drawing_);
}

// On failure `rgb` is left untouched, since it is resized only after the target has been locked
// and its size and format accepted.
bool Cpicture_renderer::picture(const Sview& view, int width, int height, std::vector<u8>& rgb,
                                const std::vector<const scene::ISceneNode*>& hidden)
{
    video::ITexture* target = draw(view, width, height, hidden);
    if (!target)
        return false;
    const core::dimension2du size = target->getSize();
    const video::ECOLOR_FORMAT format = target->getColorFormat();
    const u8* pixels = static_cast<const u8*>(target->lock(video::ETLM_READ_ONLY));
    if (!pixels || size.Width < static_cast<u32>(width) || size.Height < static_cast<u32>(height) ||
        (format != video::ECF_A8R8G8B8 && format != video::ECF_A1R5G5B5)) {
        if (pixels)
            target->unlock();
        return false;
    }
    rgb.resize(static_cast<size_t>(width) * height * 3);
    // Rows start a pitch apart, which may be more than the picture's width needs, so each row is
    // found from the pitch and not by running on from the last.
    const u32 pitch = target->getPitch();
    u8* out = rgb.data();
    for (int y = 0; y < height; ++y) {
        const u8* row = pixels + static_cast<size_t>(y) * pitch;
        for (int x = 0; x < width; ++x) {
            u32 c;
            if (format == video::ECF_A8R8G8B8) {
                c = reinterpret_cast<const u32*>(row)[x];
            } else {
                c = video::A1R5G5B5toA8R8G8B8(reinterpret_cast<const u16*>(row)[x]);
            }
            *out++ = static_cast<u8>(c >> 16);
            *out++ = static_cast<u8>(c >> 8);
            *out++ = static_cast<u8>(c);
        }
    }
    target->unlock();
    return true;
}

bool Cpicture_renderer::picture_bgra(const Sview& view, int width, int height,
                                     const std::function<void(const u8*, std::size_t)>& use,
                                     const std::vector<const scene::ISceneNode*>& hidden)
{
    video::ITexture* target = draw(view, width, height, hidden);
    return target && hand_bgra(target, width, height, use);
}

// The pixels given to `use` are good for the length of that call: the target is unlocked straight
// after it. In the 16-bit case they lie in bgra_, which the next call overwrites, so two threads
// must not be in here at once.
bool Cpicture_renderer::hand_bgra(video::ITexture* target, int width, int height,
                                  const std::function<void(const u8*, std::size_t)>& use)
{
    const core::dimension2du size = target->getSize();
    const u8* pixels = static_cast<const u8*>(target->lock(video::ETLM_READ_ONLY));
    if (!pixels)
        return false;
    bool ok = size.Width >= static_cast<u32>(width) && size.Height >= static_cast<u32>(height);
    if (ok && target->getColorFormat() == video::ECF_A8R8G8B8) {
        // 0xAARRGGBB in memory: blue, green, red, alpha.
        use(pixels, target->getPitch());
    } else if (ok && target->getColorFormat() == video::ECF_A1R5G5B5) {
        bgra_.resize(static_cast<size_t>(width) * height * 4);
        for (int y = 0; y < height; ++y) {
            const u16* row = reinterpret_cast<const u16*>(pixels + static_cast<size_t>(y) * target->getPitch());
            for (int x = 0; x < width; ++x) {
                const u32 c = video::A1R5G5B5toA8R8G8B8(row[x]);
                std::memcpy(&bgra_[(static_cast<size_t>(y) * width + x) * 4], &c, 4);
            }
        }
        use(bgra_.data(), static_cast<size_t>(width) * 4);
    } else {
        ok = false;
    }
    target->unlock();
    return ok;
}

// The thread starts inside the initialiser list and uses the other members at once. That works
// because thread_ is declared last in the class, so the mutex, the condition and the stage already
// exist; it must stay last.
Cpicture_twin::Cpicture_twin(Cpicture_renderer& renderer, IrrlichtDevice* device)
    : renderer_(renderer), device_(device), thread_([this] { work(); })
{
}

// closing_ is set under the mutex so that the thread cannot miss it between testing its condition
// and going to sleep. A picture being drawn is finished first. The device is dropped after the
// join, as the thread draws with it until then.
Cpicture_twin::~Cpicture_twin()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (device_)
        device_->drop();
}

// Copies a texture the first time it is met and answers from the map afterwards, so later changes
// to the original are not carried over. A copy that fails leaves a null entry, which is not tried
// again and draws as no texture.
video::ITexture* Cpicture_twin::twin_of(video::ITexture* texture)
{
    const auto found = twins_.find(texture);
    if (found != twins_.end())
        return found->second;
    // Level 0 locked first: a software texture's size is that of the level locked last.
    video::ITexture*& twin = twins_[texture];
    const void* data = texture->lock(video::ETLM_READ_ONLY, 0);
    if (data && device_) {
        video::IImage* image = renderer_.driver()->createImageFromData(
            texture->getColorFormat(), texture->getSize(), const_cast<void*>(data), false, true);
        if (image) {
            twin = device_->getVideoDriver()->addTexture(core::stringc("twin ") + core::stringc(static_cast<u32>(twins_.size())), image);
            image->drop();
        }
    }
    texture->unlock();
    return twin;
}

// Swaps the drawing in, so the caller gets the previous job's back with its storage to record
// into. An earlier picture not yet taken is waited for and thrown away. Setting the stage comes
// last, because from then on the thread reads the job and the twins without the lock.
void Cpicture_twin::begin(Sdrawing& drawing)
{
    if (begun())
        take([](const u8*, std::size_t) {});
    // The textures are copied here, while the twin's thread waits.
    for (const Sdrawing::Sitem& item : drawing.items)
        for (u32 t = 0; t < video::MATERIAL_MAX_TEXTURES; ++t)
            if (item.material->TextureLayer[t].Texture)
                twin_of(item.material->TextureLayer[t].Texture);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(job_, drawing);
        stage_ = Estage::drawing;
    }
    changed_.notify_all();
}

// Blocks until the thread has finished. The mutex is still held while `use` runs, so `use` must
// not call begun, begin or take on this twin: the mutex is not recursive and the call would
// deadlock.
bool Cpicture_twin::take(const std::function<void(const u8*, std::size_t)>& use)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (stage_ == Estage::idle)
        return false;
    changed_.wait(lock, [&] { return stage_ == Estage::drawn; });
    stage_ = Estage::idle;
    return result_ && renderer_.hand_bgra(result_, job_.width, job_.height, use);
}

void Cpicture_twin::work()
{
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return closing_ || stage_ == Estage::drawing; });
        if (closing_)
            return;
        // Drawing runs unlocked so that begun() can answer meanwhile. The job stays put all the
        // same, as begin and take wait for the drawn stage before they touch it.
        lock.unlock();
        video::ITexture* drawn = device_ ? renderer_.render(device_->getVideoDriver(), targets_, job_, &twins_) : nullptr;
        lock.lock();
        result_ = drawn;
        stage_ = Estage::drawn;
        lock.unlock();
        changed_.notify_all();
    }
}
