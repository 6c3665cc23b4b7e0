// Cameras: a robot's pictures of the scene as its on-board view shows it, drawn by whatever
// driver the device has (the software one without a display). A camera is a sensor kind in
// files and messages; its picture is bytes, not ranges, so it has no readings.
#pragma once

#include "sim/robot_description.h"
#include "sim/sensor.h"

#include <irrlicht.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

extern const Ssensor_kind camera_kind;

/// Where a picture is taken from and what it takes in.
struct Sview {
    irr::core::vector3df eye, target, up{0, 1, 0};
    irr::f32 horizontal_fov = 1.5708f; ///< radians
    irr::f32 near_value = 1, far_value = 15000;
    bool fog = true; ///< the hall's fog (a view from far above goes without)
};

/// The view of camera `c` on a robot whose chassis is `chassis` as it stands now.
Sview camera_view(const irr::scene::ISceneNode* chassis, const Scamera_description& c);

/// One picture's drawing as the driver is to be given it: the meshes in view as they stand
/// now, each with its material and place. Another driver (another thread's) can draw it later.
struct Sdrawing {
    Sview view;
    int width = 0, height = 0;
    struct Sitem {
        irr::scene::IMeshBuffer* buffer;         ///< kept by its mesh or the renderer
        const irr::video::SMaterial* material; ///< its node's, which nothing changes while a run goes on
        irr::core::matrix4 world;
    };
    std::vector<Sitem> items; ///< the opaque first, in the scene's order
};

/// Draws the scene's visible meshes into pictures. It runs no animator and moves nothing: a
/// picture is a function of where the nodes stand.
class Cpicture_renderer {
public:
    Cpicture_renderer(irr::video::IVideoDriver* driver, irr::scene::ISceneManager* smgr);
    ~Cpicture_renderer();
    Cpicture_renderer(const Cpicture_renderer&) = delete;
    Cpicture_renderer& operator=(const Cpicture_renderer&) = delete;

    /// The fog and the colour where nothing is drawn, as the window's.
    void set_sky(irr::video::SColor sky, irr::f32 fog_start, irr::f32 fog_end);
    /// Renders `view` at `width` × `height` into its render-target texture, leaving out the
    /// subtrees under `hidden`; null when the driver cannot (larger than its screen, no
    /// render targets). The texture stays the renderer's.
    irr::video::ITexture* draw(const Sview& view, int width, int height,
                               const std::vector<const irr::scene::ISceneNode*>& hidden = {});
    /// What `draw` would send the driver, without drawing it.
    void record(const Sview& view, int width, int height, const std::vector<const irr::scene::ISceneNode*>& hidden,
                Sdrawing& out);
    /// Draws `drawing` with `driver` into its render target in `targets` (made when missing), the
    /// materials' textures taken through `twins` when given; null when the driver cannot.
    irr::video::ITexture* render(irr::video::IVideoDriver* driver,
                                 std::map<std::pair<int, int>, irr::video::ITexture*>& targets, const Sdrawing& drawing,
                                 const std::map<irr::video::ITexture*, irr::video::ITexture*>* twins = nullptr) const;
    /// The pixels of `target` handed to `use` as rows of blue, green, red and alpha bytes.
    bool hand_bgra(irr::video::ITexture* target, int width, int height,
                   const std::function<void(const irr::u8* bgra, std::size_t pitch)>& use);
    irr::video::IVideoDriver* driver() const { return driver_; }
    /// `draw`, then the pixels as rows of red, green, blue bytes from the top left.
    bool picture(const Sview& view, int width, int height, std::vector<irr::u8>& rgb,
                 const std::vector<const irr::scene::ISceneNode*>& hidden = {});
    /// The same picture handed to `use` as the driver holds it: rows of blue, green, red and
    /// alpha bytes from the top, `pitch` bytes apart (a video's encoder converts them itself).
    /// False, and `use` not called, when it cannot be drawn.
    bool picture_bgra(const Sview& view, int width, int height,
                      const std::function<void(const irr::u8* bgra, std::size_t pitch)>& use,
                      const std::vector<const irr::scene::ISceneNode*>& hidden = {});

private:
    /// A large mesh's buffer cut into pieces by where their triangles lie, so that the view's
    /// culling passes over what is behind or beside it.
    struct Spiece {
        irr::scene::IMeshBuffer* buffer; ///< grabbed
        irr::u32 material;               ///< the node's material of the buffer it came from
    };
    const std::vector<Spiece>& pieces(irr::scene::IMesh* mesh);
    static bool seen(const irr::core::aabbox3df& box, const irr::scene::SViewFrustum& frustum);
    void record_node(irr::scene::ISceneNode* node, const irr::core::matrix4& parent,
                     const std::vector<const irr::scene::ISceneNode*>& hidden, const irr::scene::SViewFrustum& frustum,
                     bool transparent, Sdrawing& out);
    Sdrawing drawing_; ///< reused picture after picture

    irr::video::IVideoDriver* driver_;
    irr::scene::ISceneManager* smgr_;
    std::map<std::pair<int, int>, irr::video::ITexture*> targets_;
    std::vector<irr::u8> bgra_; ///< a 16-bit target's picture widened
    std::map<irr::scene::IMesh*, std::vector<Spiece>> pieces_; ///< the meshes grabbed
    irr::video::SColor sky_{0, 200, 200, 255};
    irr::f32 fog_start_ = 5000, fog_end_ = 15000;
};

/// A second software driver that draws recorded pictures on a thread of its own while the
/// renderer's driver draws the next: the same bytes, as its textures are copies of the
/// renderer's. One picture at a time: `begin`, then `take`.
class Cpicture_twin {
public:
    /// `device`: another software device, whose screen holds the pictures; the twin drops it.
    Cpicture_twin(Cpicture_renderer& renderer, irr::IrrlichtDevice* device);
    ~Cpicture_twin();
    Cpicture_twin(const Cpicture_twin&) = delete;
    Cpicture_twin& operator=(const Cpicture_twin&) = delete;

    /// Starts drawing `drawing`, which it takes, leaving the one drawn before (a picture begun
    /// before is taken first).
    void begin(Sdrawing& drawing);
    /// Waits for the picture begun and hands its pixels to `use` as `picture_bgra` does;
    /// false when it could not be drawn (or none was begun).
    bool take(const std::function<void(const irr::u8* bgra, std::size_t pitch)>& use);
    bool begun() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stage_ != Estage::idle;
    }

private:
    enum class Estage { idle, drawing, drawn };
    void work();
    irr::video::ITexture* twin_of(irr::video::ITexture* texture);

    Cpicture_renderer& renderer_;
    irr::IrrlichtDevice* device_;
    std::map<irr::video::ITexture*, irr::video::ITexture*> twins_; ///< the renderer's textures, copied
    std::map<std::pair<int, int>, irr::video::ITexture*> targets_;
    Sdrawing job_;
    irr::video::ITexture* result_ = nullptr;
    Estage stage_ = Estage::idle;
    bool closing_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};
