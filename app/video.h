// A video file written frame by frame with FFmpeg's libraries: H.264 where the build has an
// encoder for it, MPEG-4 otherwise; the container from the file's extension. FFmpeg lives in
// a module of its own (app/video_ffmpeg.cpp), loaded by the first `open`.
#pragma once

#include "app/video_encoder.h"
#include "sim/camera.h"

#include <irrlicht.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Cvideo_writer {
public:
    Cvideo_writer();
    ~Cvideo_writer(); ///< abandons a file not finished: nothing half-written is left
    Cvideo_writer(const Cvideo_writer&) = delete;
    Cvideo_writer& operator=(const Cvideo_writer&) = delete;

    /// Creates `path` for frames of `width` × `height` (even numbers) at `fps` a second, under a
    /// name of its own until `finish`: everything that can refuse the video refuses it here.
    /// False, with one line in `error`, when it cannot; nothing is left then.
    bool open(const std::string& path, int width, int height, int fps, std::string& error);
    /// One frame: rows of blue, green, red and alpha bytes (as the software driver holds a
    /// picture) from the top left, `width` × `height` of them, rows `pitch` bytes apart (0:
    /// 4 × `width`). Copied: the encoder converts and encodes it on its own thread, in order,
    /// while the caller goes on. False once the encoder has failed.
    bool add_frame(const std::uint8_t* bgra, std::size_t pitch = 0);
    /// Writes what the encoder still holds and the file's index, and gives the file its name;
    /// false when the file is not whole (nothing is left then). Once only.
    bool finish(std::string& error);
    /// Removes what was written: a run refused after its video was opened leaves none.
    void abandon();
    long long frames() const { return frames_; }
    /// The encoder's name ("libx264", "mpeg4").
    const std::string& codec() const { return codec_; }

private:
    std::unique_ptr<Cvideo_encoder> impl_;
    long long frames_ = 0;
    std::string codec_;
};

/// A video's frames drawn from views, handed to the writer in their order. One frame in three
/// is drawn by a twin driver on a thread of its own while the next is drawn here (the same
/// bytes: the encoder shares the twin's core, and the two cores then take about as long each);
/// a frame that cannot be drawn is black.
class Cvideo_frames {
public:
    /// `twin`: another software device for the twin (dropped by it), or null to draw every
    /// frame here.
    Cvideo_frames(Cpicture_renderer& pictures, Cvideo_writer& video, int width, int height, irr::IrrlichtDevice* twin);
    /// The next frame: `view`, leaving out the subtrees under `hidden`. False once the writer fails.
    bool add(const Sview& view, const std::vector<const irr::scene::ISceneNode*>& hidden = {});
    /// Hands over the frame the twin still draws: before the writer finishes. False when it fails.
    bool flush();
    /// Frames added or being drawn.
    std::uint64_t taken() const { return taken_; }

private:
    bool add_black();
    static constexpr std::uint64_t twin_share = 3;
    Cpicture_renderer& pictures_;
    Cvideo_writer& video_;
    int width_, height_;
    std::unique_ptr<Cpicture_twin> twin_;
    Sdrawing drawing_;
    std::vector<std::uint8_t> black_;
    std::uint64_t taken_ = 0;
};
