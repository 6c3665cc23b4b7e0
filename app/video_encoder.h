// The video encoder behind `Cvideo_writer`: FFmpeg's libraries in a module of their own
// (libzurido_video.so), loaded only when a video is asked for, so that a run without one does
// not load FFmpeg and its codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Cvideo_encoder {
public:
    virtual ~Cvideo_encoder() = default; ///< abandons a file not finished
    /// Everything that can refuse `path`: its container, the encoder, its folder; then creates
    /// it under a name of its own beside it. False with one line in `error`, and nothing left.
    virtual bool open(const std::string& path, int width, int height, int fps, std::string& error) = 0;
    virtual bool add_frame(const std::uint8_t* bgra, std::size_t pitch) = 0;
    /// Writes the rest and gives the file its name. False when it is not whole (and then removed).
    virtual bool finish(std::string& error) = 0;
    /// Removes what was written; an existing file of that name stays as it was.
    virtual void abandon() = 0;
    virtual const std::string& codec() const = 0;
};

/// The module's one entry: a new encoder, or null when the module speaks another version.
extern "C" Cvideo_encoder* zurido_video_encoder(int version);
constexpr int zurido_video_version = 1;
constexpr const char* zurido_video_module = "libzurido_video.so";
