/*
 * Loads the encoder module on first use and passes frames through it to the video file. The writer
 * owns one encoder from a successful open until finish or abandon, and forwards each frame to it.
 * The frame source draws views in turn, some on the twin, and hands them to the writer in the
 * order they were asked for. Its flush must come before the writer's finish, or a frame still on
 * the twin is missing from the file.
 */
#include "app/video.h"

#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

namespace {

using Encoder_factory = Cvideo_encoder* (*)(int);

// The encoder's module, looked for beside the program, then in the build's folder (tests run
// from folders of their own). Loaded once, kept until the process ends.
Encoder_factory encoder_factory(std::string& error)
{
    static std::mutex mutex;
    static Encoder_factory factory = nullptr;
    static std::string failure;
    std::lock_guard<std::mutex> lock(mutex);
    // A failure is remembered like a success: later calls repeat the same error and do not search
    // again.
    if (factory || !failure.empty()) {
        error = failure;
        return factory;
    }
    std::vector<std::string> places;
    char self[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        const std::string exe(self, static_cast<size_t>(n));
        places.push_back(exe.substr(0, exe.find_last_of('/') + 1) + zurido_video_module);
    }
#ifdef ZURIDO_VIDEO_MODULE_DIR
    places.push_back(std::string(ZURIDO_VIDEO_MODULE_DIR) + "/" + zurido_video_module);
#endif
    std::string why = "not found";
    for (const std::string& place : places) {
        if (::access(place.c_str(), R_OK) != 0)
            continue;
        void* module = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* text = ::dlerror();
            why = text ? text : "cannot be loaded";
            continue;
        }
        factory = reinterpret_cast<Encoder_factory>(::dlsym(module, "zurido_video_encoder"));
        if (factory)
            return factory;
        // A later place that is merely absent leaves this reason standing, so the error names the
        // module that was found but unusable.
        why = place + " has no encoder";
    }
    failure = "no video encoder (" + std::string(zurido_video_module) + ": " + why + ")";
    error = failure;
    return nullptr;
}

} // namespace

Cvideo_writer::Cvideo_writer() = default;

Cvideo_writer::~Cvideo_writer() = default;

bool Cvideo_writer::open(const std::string& path, int width, int height, int fps, std::string& error)
{
    // Destroying an earlier encoder abandons its file if that was not finished.
    impl_.reset();
    const Encoder_factory factory = encoder_factory(error);
    if (!factory)
        return false;
    impl_.reset(factory(zurido_video_version));
    if (!impl_) {
        error = "no video encoder (" + std::string(zurido_video_module) + " is of another version)";
        return false;
    }
    if (!impl_->open(path, width, height, fps, error)) {
        impl_.reset();
        return false;
    }
    codec_ = impl_->codec();
    return true;
}

bool Cvideo_writer::add_frame(const std::uint8_t* bgra, std::size_t pitch)
{
    if (!impl_ || !impl_->add_frame(bgra, pitch))
        return false;
    // Counts frames the encoder has queued; encoding may still fail afterwards, which a later call
    // reports.
    ++frames_;
    return true;
}

bool Cvideo_writer::finish(std::string& error)
{
    if (!impl_) {
        error = "no video open";
        return false;
    }
    const bool ok = impl_->finish(error);
    // The encoder goes even when finishing failed, so a second call reports that no video is open.
    impl_.reset();
    return ok;
}

void Cvideo_writer::abandon()
{
    if (impl_)
        impl_->abandon();
    impl_.reset();
}

Cvideo_frames::Cvideo_frames(Cpicture_renderer& pictures, Cvideo_writer& video, int width, int height,
                             irr::IrrlichtDevice* twin)
    : pictures_(pictures), video_(video), width_(width), height_(height),
      twin_(twin ? new Cpicture_twin(pictures, twin) : nullptr)
{
}

bool Cvideo_frames::add(const Sview& view, const std::vector<const irr::scene::ISceneNode*>& hidden)
{
    // With a share of 3, frames 1, 4 and 7 (counted from 0) go to the twin; the frame after each
    // is drawn here and flushes it first, so the twin never holds two.
    const bool to_twin = twin_ && taken_ % twin_share == 1;
    ++taken_;
    if (to_twin) {
        pictures_.record(view, width_, height_, hidden, drawing_);
        twin_->begin(drawing_);
        return true;
    }
    // Drawn here while the twin draws the frame before, which goes first.
    irr::video::ITexture* drawn = pictures_.draw(view, width_, height_, hidden);
    if (!flush())
        return false;
    // Stays false when the writer refuses the frame; black replaces only a picture that could not
    // be drawn or handed over.
    bool added = false;
    if (!drawn || !pictures_.hand_bgra(drawn, width_, height_, [&](const irr::u8* bgra, std::size_t pitch) {
            added = video_.add_frame(bgra, pitch);
        }))
        added = add_black();
    return added;
}

bool Cvideo_frames::flush()
{
    if (!twin_ || !twin_->begun())
        return true;
    bool added = false;
    if (!twin_->take([&](const irr::u8* bgra, std::size_t pitch) { added = video_.add_frame(bgra, pitch); }))
        added = add_black();
    return added;
}

bool Cvideo_frames::add_black()
{
    // Four bytes a pixel without row padding, matching the default pitch: 640 × 480 takes
    // 1,228,800 bytes.
    black_.assign(static_cast<std::size_t>(width_) * height_ * 4, 0);
    return video_.add_frame(black_.data());
}
