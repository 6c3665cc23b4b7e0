/*
 * Encodes BGRA pictures into a video file with FFmpeg. open sets up container, encoder and
 * converter and starts a worker thread; add_frame copies each picture into a short queue, from
 * which the worker converts and encodes in order; finish lets the queue run empty, drains the
 * encoder and writes the trailer. Cvideo_frames feeds the writer from the renderer, optionally
 * sharing the drawing with a twin, and its flush must follow the last add and precede finish, or a
 * picture still with the twin is missing.
 */
#include "app/video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

// Owns every FFmpeg object and the worker. The mutex guards queue, spare, closing and failed;
// frame, packet, scale and encoded belong to the worker while it runs, and other threads may use
// the encoder only after stop_worker has joined it.
struct Cvideo_writer::Simpl {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* scale = nullptr;
    int width = 0, height = 0;
    bool header_written = false, finished = false, failed = false;
    long long encoded = 0;

    // The encoder works on its own thread, frames in their order, while the next is drawn.
    std::thread worker;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> queue; ///< frames waiting, at most `most_waiting`
    std::vector<std::vector<std::uint8_t>> spare; ///< their buffers again, to be reused
    bool closing = false;
    // Bounds the memory: a 1920 by 1080 picture takes 8,294,400 bytes, so three waiting ones take
    // about 25 MB.
    static constexpr size_t most_waiting = 3;

    // Ends only when closing is set and the queue is empty: with two frames waiting at closing
    // time, both are still handled first.
    void work()
    {
        for (;;) {
            std::vector<std::uint8_t> bgra;
            bool skip;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return closing || !queue.empty(); });
                if (queue.empty())
                    return;
                bgra = std::move(queue.front());
                queue.pop_front();
                // After a failure the remaining frames are taken off without encoding, so the
                // queue still empties and stop_worker can return.
                skip = failed;
            }
            // The slot is free as soon as the frame is out of the queue, so a waiting add_frame
            // can copy the next picture during the encoding.
            changed.notify_all();
            const bool ok = skip || encode_bgra(bgra.data());
            std::lock_guard<std::mutex> lock(mutex);
            failed = failed || !ok;
            spare.push_back(std::move(bgra));
            changed.notify_all();
        }
    }

    bool encode_bgra(const std::uint8_t* bgra)
    {
        // The encoder may still hold a reference to the previous picture's buffer; this gives the
        // frame a buffer of its own before it is overwritten.
        if (av_frame_make_writable(frame) < 0)
            return false;
        const std::uint8_t* planes[1] = {bgra};
        const int strides[1] = {4 * width};
        sws_scale(scale, planes, strides, 0, height, frame->data, frame->linesize);
        // Timestamps count frames in units of 1/fps: at 25 fps, frame 50 is shown at 2 seconds.
        frame->pts = encoded++;
        return encode(frame);
    }

    void stop_worker()
    {
        // Not joinable when open failed before starting the thread, or when finish has already
        // joined it, so a second call does nothing.
        if (!worker.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the lock: otherwise the worker could test its condition just before the
            // change, miss the notification and sleep on, and join would hang.
            closing = true;
        }
        changed.notify_all();
        worker.join();
    }

    ~Simpl()
    {
        // Comes first, because the worker uses everything freed below.
        stop_worker();
        sws_freeContext(scale);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        if (format) {
            if (!(format->oformat->flags & AVFMT_NOFILE))
                avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }

    // Hands `f` (null: the end) to the encoder and writes every packet it gives back.
    bool encode(AVFrame* f)
    {
        if (avcodec_send_frame(codec, f) < 0)
            return false;
        // One frame may yield no packet or several. EAGAIN means the encoder wants more input, EOF
        // that it is drained after the null frame; both are normal ends.
        for (;;) {
            const int r = avcodec_receive_packet(codec, packet);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return true;
            if (r < 0)
                return false;
            // Writing the header may change the stream's time base. If the container takes
            // 1/12800, timestamp 50 in units of 1/25 becomes 25600.
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            const int w = av_interleaved_write_frame(format, packet);
            av_packet_unref(packet);
            if (w < 0)
                return false;
        }
    }
};

namespace {

std::string no_container(const std::string& path)
{
    return "no video container for the name " + path + " (give it .mp4, .mkv or .avi)";
}

std::string av_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace

Cvideo_writer::Cvideo_writer() = default;

Cvideo_writer::~Cvideo_writer()
{
    std::string ignored;
    if (impl_ && impl_->header_written && !impl_->finished)
        finish(ignored);
}

bool Cvideo_writer::open(const std::string& path, int width, int height, int fps, std::string& error)
{
    impl_.reset(new Simpl());
    Simpl& v = *impl_;
    av_log_set_level(AV_LOG_QUIET); // its failures are ours to tell, in one line
    // YUV420P stores colour at half size both ways: 640 by 480 has colour planes of 320 by 240.
    if (width <= 0 || height <= 0 || width % 2 || height % 2) {
        error = "a video's width and height are even numbers";
        return false;
    }
    if (avformat_alloc_output_context2(&v.format, nullptr, nullptr, path.c_str()) < 0 || !v.format) {
        error = no_container(path);
        return false;
    }
    // H.264 when Debian's build has an encoder for it, MPEG-4 Part 2 otherwise.
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!encoder)
        encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!encoder) {
        error = "this FFmpeg has neither an H.264 nor an MPEG-4 encoder";
        return false;
    }
    codec_ = encoder->name;
    v.stream = avformat_new_stream(v.format, nullptr);
    v.codec = avcodec_alloc_context3(encoder);
    if (!v.stream || !v.codec) {
        error = "out of memory";
        return false;
    }
    v.width = width;
    v.height = height;
    v.codec->width = width;
    v.codec->height = height;
    v.codec->time_base = AVRational{1, fps};
    v.codec->framerate = AVRational{fps, 1};
    v.codec->pix_fmt = AV_PIX_FMT_YUV420P;
    v.codec->gop_size = fps;
    // The same run gives the same file: one thread, no version strings.
    v.codec->thread_count = 1;
    v.codec->flags |= AV_CODEC_FLAG_BITEXACT;
    v.format->flags |= AVFMT_FLAG_BITEXACT;
    if (encoder->id == AV_CODEC_ID_H264) {
        // The fastest preset: on two cores the encoder shares the machine with the drawing, and
        // a file a fifth larger costs less than the time (the same quality, crf 23).
        av_opt_set(v.codec->priv_data, "preset", "ultrafast", 0);
        av_opt_set(v.codec->priv_data, "crf", "23", 0);
    } else {
        v.codec->bit_rate = 4000000;
    }
    // Such containers keep the codec's parameters in their own header, and the encoder has to know
    // this before it is opened.
    if (v.format->oformat->flags & AVFMT_GLOBALHEADER)
        v.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(v.codec, encoder, nullptr);
    if (r < 0) {
        error = "the encoder " + codec_ + " did not start (" + av_text(r) + ")";
        return false;
    }
    // Copied after the encoder is opened, since opening fills in data the container header needs.
    avcodec_parameters_from_context(v.stream->codecpar, v.codec);
    v.stream->time_base = v.codec->time_base;
    if (!(v.format->oformat->flags & AVFMT_NOFILE)) {
        r = avio_open(&v.format->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (r < 0) {
            error = "cannot create " + path + " (" + av_text(r) + ")";
            return false;
        }
    }
    r = avformat_write_header(v.format, nullptr);
    if (r < 0) {
        error = "cannot write to " + path + " (" + av_text(r) + ")";
        return false;
    }
    v.header_written = true;
    v.frame = av_frame_alloc();
    v.packet = av_packet_alloc();
    v.scale = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P, SWS_BILINEAR | SWS_BITEXACT,
                             nullptr, nullptr, nullptr);
    if (!v.frame || !v.packet || !v.scale) {
        error = "out of memory";
        return false;
    }
    v.frame->format = AV_PIX_FMT_YUV420P;
    v.frame->width = width;
    v.frame->height = height;
    if (av_frame_get_buffer(v.frame, 0) < 0) {
        error = "out of memory";
        return false;
    }
    // Started last, since the worker uses the frame, packet and converter without checking them.
    v.worker = std::thread([&v] { v.work(); });
    return true;
}

// Blocks while the queue is full. False can stem from an earlier picture, as encoding happens
// later on the worker. The pixels are copied, so the caller may reuse its buffer on return; a
// pitch of 0 means rows without padding.
bool Cvideo_writer::add_frame(const std::uint8_t* bgra, std::size_t pitch)
{
    if (!impl_ || !impl_->header_written || impl_->finished)
        return false;
    Simpl& v = *impl_;
    const size_t row = static_cast<size_t>(v.width) * 4, size = row * v.height;
    if (pitch == 0)
        pitch = row;
    std::unique_lock<std::mutex> lock(v.mutex);
    v.changed.wait(lock, [&] { return v.failed || v.queue.size() < Simpl::most_waiting; });
    if (v.failed)
        return false;
    std::vector<std::uint8_t> copy;
    if (!v.spare.empty()) {
        copy = std::move(v.spare.back());
        v.spare.pop_back();
    }
    copy.resize(size);
    for (int y = 0; y < v.height; ++y) // the converter takes whole rows only
        std::memcpy(copy.data() + row * y, bgra + pitch * y, row);
    v.queue.push_back(std::move(copy));
    lock.unlock();
    v.changed.notify_all();
    ++frames_;
    return true;
}

bool Cvideo_writer::finish(std::string& error)
{
    if (!impl_ || !impl_->header_written || impl_->finished) {
        error = "no video open";
        return false;
    }
    Simpl& v = *impl_;
    // Set before any step can fail, so that neither a second call nor the destructor writes
    // another trailer.
    v.finished = true;
    v.stop_worker(); // every frame handed over is encoded first
    // The worker is joined, so failed and the encoder can be used here without the lock.
    bool ok = !v.failed && v.encode(nullptr);
    // The call stands left of "&& ok" so that it runs even after a failure; the same holds for the
    // close below, which can itself report a late write error.
    ok = av_write_trailer(v.format) == 0 && ok;
    if (!(v.format->oformat->flags & AVFMT_NOFILE))
        ok = avio_closep(&v.format->pb) == 0 && ok;
    if (!ok)
        error = "the video could not be written whole";
    return ok;
}

bool video_path_writable(const std::string& path, std::string& error)
{
    struct stat st;
    if (path.empty()) {
        error = "no file name";
        return false;
    }
    if (!av_guess_format(nullptr, path.c_str(), nullptr)) {
        error = no_container(path);
        return false;
    }
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = path + " is a folder";
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            error = path + " cannot be written (" + std::strerror(errno) + ")";
            return false;
        }
        return true;
    }
    const size_t slash = path.find_last_of('/');
    // "out/a.mp4" gives "out", "a.mp4" gives "." and "/a.mp4" gives "/", where substr would give
    // an empty name.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "the folder " + folder + " does not exist";
        return false;
    }
    if (access(folder.c_str(), W_OK) != 0) {
        error = "the folder " + folder + " cannot be written (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

Cvideo_frames::Cvideo_frames(Cpicture_renderer& pictures, Cvideo_writer& video, int width, int height,
                             irr::IrrlichtDevice* twin)
    : pictures_(pictures), video_(video), width_(width), height_(height),
      twin_(twin ? new Cpicture_twin(pictures, twin) : nullptr)
{
}

// Frames whose number leaves remainder 1 go to the twin: with a share of 2, those are 1, 3, 5,
// counted from 0. For them true means only that drawing has begun; a failure shows in the flush of
// a later call.
bool Cvideo_frames::add(const Sview& view, const std::vector<const irr::scene::ISceneNode*>& hidden)
{
    const bool to_twin = twin_ && taken_ % twin_share == 1;
    ++taken_;
    if (to_twin) {
        pictures_.record(view, width_, height_, hidden, drawing_);
        twin_->begin(drawing_);
        return true;
    }
    // Drawn here while the twin draws the frame before, which goes first.
    irr::video::ITexture* drawn = pictures_.draw(view, width_, height_, hidden);
    // The twin's picture is the older one and has to enter the queue first, or the two would be
    // swapped in the video.
    if (!flush())
        return false;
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

// Stands in for a picture that could not be fetched, so the video keeps its frame count and later
// pictures keep their times.
bool Cvideo_frames::add_black()
{
    black_.assign(static_cast<std::size_t>(width_) * height_ * 4, 0);
    return video_.add_frame(black_.data());
}
