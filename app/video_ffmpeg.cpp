// The video encoder with FFmpeg's libraries, built as a module of its own (libzurido_video.so)
// that a program loads only when it writes a video. H.264 where Debian's build has an encoder
// for it, MPEG-4 otherwise; the container from the file's name.
#include "app/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

std::string folder_of(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether `path` may be written as a file: its folder exists and may be written, it is not a
// folder itself.
bool path_writable(const std::string& path, std::string& error)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = path + " is a folder";
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            error = path + " cannot be written (" + std::strerror(errno) + ")";
            return false;
        }
    }
    const std::string folder = folder_of(path);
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

class Cffmpeg_encoder final : public Cvideo_encoder {
public:
    ~Cffmpeg_encoder() override
    {
        if (!finished_)
            abandon();
        release();
    }

    bool open(const std::string& path, int width, int height, int fps, std::string& error) override
    {
        av_log_set_level(AV_LOG_QUIET); // its failures are ours to tell, in one line
        if (path.empty()) {
            error = "no file name";
            return false;
        }
        if (width <= 0 || height <= 0 || width % 2 || height % 2) {
            error = "a video's width and height are even numbers";
            return false;
        }
        // A name that says an image, or a container that cannot hold the stream, is refused
        // here: its muxer would fail only at the first frame, or write something else.
        const AVOutputFormat* container = av_guess_format(nullptr, path.c_str(), nullptr);
        if (!container || (container->flags & AVFMT_NOFILE)) {
            error = no_container(path);
            return false;
        }
        const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (!encoder)
            encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
        if (!encoder) {
            error = "this FFmpeg has neither an H.264 nor an MPEG-4 encoder";
            return false;
        }
        if (avformat_query_codec(container, encoder->id, FF_COMPLIANCE_NORMAL) != 1) {
            error = "a ." + std::string(container->name) + " file cannot hold " +
                    (encoder->id == AV_CODEC_ID_H264 ? "H.264" : "MPEG-4") + " video (give it .mp4, .mkv or .avi)";
            return false;
        }
        if (!path_writable(path, error))
            return false;
        codec_ = encoder->name;
        path_ = path;
        if (!create_beside(error))
            return false;
        if (!start(container, encoder, width, height, fps, error)) {
            abandon();
            return false;
        }
        return true;
    }

    bool add_frame(const std::uint8_t* bgra, std::size_t pitch) override
    {
        if (!header_written_ || finished_)
            return false;
        const size_t row = static_cast<size_t>(width_) * 4, size = row * height_;
        if (pitch == 0)
            pitch = row;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return failed_ || queue_.size() < most_waiting; });
        if (failed_)
            return false;
        std::vector<std::uint8_t> copy;
        if (!spare_.empty()) {
            copy = std::move(spare_.back());
            spare_.pop_back();
        }
        copy.resize(size);
        for (int y = 0; y < height_; ++y) // the converter takes whole rows only
            std::memcpy(copy.data() + row * y, bgra + pitch * y, row);
        queue_.push_back(std::move(copy));
        lock.unlock();
        changed_.notify_all();
        return true;
    }

    bool finish(std::string& error) override
    {
        if (!header_written_ || finished_) {
            error = "no video open";
            return false;
        }
        stop_worker(); // every frame handed over is encoded first
        bool ok = !failed_ && encode(nullptr);
        ok = av_write_trailer(format_) == 0 && ok;
        ok = avio_closep(&format_->pb) == 0 && ok;
        if (ok && !written_.empty() && std::rename(written_.c_str(), path_.c_str()) != 0) {
            error = "cannot name the video " + path_ + " (" + std::strerror(errno) + ")";
            abandon();
            return false;
        }
        if (!ok) {
            error = "the video could not be written whole";
            abandon();
            return false;
        }
        finished_ = true;
        return true;
    }

    void abandon() override
    {
        stop_worker();
        if (format_ && format_->pb)
            avio_closep(&format_->pb);
        if (!written_.empty())
            ::unlink(written_.c_str());
        written_.clear();
        header_written_ = false;
        finished_ = true;
    }

    const std::string& codec() const override { return codec_; }

private:
    // The video is written under a name of its own in the same folder and takes its name once
    // whole, so that a refused or failed video leaves nothing, and an existing file of that
    // name stays as it was until then. A name that is not a regular file (a pipe, a link) is
    // written as it is.
    bool create_beside(std::string& error)
    {
        struct stat st;
        if (lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            target_ = path_;
            return true;
        }
        static std::atomic<unsigned> made{0};
        const std::string folder = folder_of(path_);
        const size_t slash = path_.find_last_of('/');
        const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string candidate = folder + "/." + name + "." + std::to_string(::getpid()) + "-" +
                                          std::to_string(made++) + ".part";
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd);
                written_ = target_ = candidate;
                return true;
            }
            if (errno != EEXIST) {
                error = "cannot create " + path_ + " (" + std::strerror(errno) + ")";
                return false;
            }
        }
        error = "cannot create " + path_ + " (no free name beside it)";
        return false;
    }

    bool start(const AVOutputFormat* container, const AVCodec* encoder, int width, int height, int fps,
               std::string& error)
    {
        if (avformat_alloc_output_context2(&format_, container, nullptr, path_.c_str()) < 0 || !format_) {
            error = no_container(path_);
            return false;
        }
        stream_ = avformat_new_stream(format_, nullptr);
        codec_context_ = avcodec_alloc_context3(encoder);
        if (!stream_ || !codec_context_) {
            error = "out of memory";
            return false;
        }
        width_ = width;
        height_ = height;
        AVCodecContext& c = *codec_context_;
        c.width = width;
        c.height = height;
        c.time_base = AVRational{1, fps};
        c.framerate = AVRational{fps, 1};
        c.pix_fmt = AV_PIX_FMT_YUV420P;
        c.gop_size = fps;
        // The same run gives the same file: one thread, no version strings.
        c.thread_count = 1;
        c.flags |= AV_CODEC_FLAG_BITEXACT;
        format_->flags |= AVFMT_FLAG_BITEXACT;
        if (encoder->id == AV_CODEC_ID_H264) {
            // The fastest preset: on two cores the encoder shares the machine with the drawing,
            // and a file a fifth larger costs less than the time (the same quality, crf 23).
            av_opt_set(c.priv_data, "preset", "ultrafast", 0);
            av_opt_set(c.priv_data, "crf", "23", 0);
        } else {
            c.bit_rate = 4000000;
        }
        if (format_->oformat->flags & AVFMT_GLOBALHEADER)
            c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int r = avcodec_open2(codec_context_, encoder, nullptr);
        if (r < 0) {
            error = "the encoder " + codec_ + " did not start (" + av_text(r) + ")";
            return false;
        }
        avcodec_parameters_from_context(stream_->codecpar, codec_context_);
        stream_->time_base = c.time_base;
        r = avio_open(&format_->pb, target_.c_str(), AVIO_FLAG_WRITE);
        if (r < 0) {
            error = "cannot create " + path_ + " (" + av_text(r) + ")";
            return false;
        }
        r = avformat_write_header(format_, nullptr);
        if (r < 0) {
            error = "cannot write to " + path_ + " (" + av_text(r) + ")";
            return false;
        }
        header_written_ = true;
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        scale_ = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                                SWS_BILINEAR | SWS_BITEXACT, nullptr, nullptr, nullptr);
        if (!frame_ || !packet_ || !scale_) {
            error = "out of memory";
            return false;
        }
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = width;
        frame_->height = height;
        if (av_frame_get_buffer(frame_, 0) < 0) {
            error = "out of memory";
            return false;
        }
        worker_ = std::thread([this] { work(); });
        return true;
    }

    // The encoder works on its own thread, frames in their order, while the next is drawn.
    void work()
    {
        for (;;) {
            std::vector<std::uint8_t> bgra;
            bool skip;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                bgra = std::move(queue_.front());
                queue_.pop_front();
                skip = failed_;
            }
            changed_.notify_all();
            const bool ok = skip || encode_bgra(bgra.data());
            std::lock_guard<std::mutex> lock(mutex_);
            failed_ = failed_ || !ok;
            spare_.push_back(std::move(bgra));
            changed_.notify_all();
        }
    }

    bool encode_bgra(const std::uint8_t* bgra)
    {
        if (av_frame_make_writable(frame_) < 0)
            return false;
        const std::uint8_t* planes[1] = {bgra};
        const int strides[1] = {4 * width_};
        sws_scale(scale_, planes, strides, 0, height_, frame_->data, frame_->linesize);
        frame_->pts = encoded_++;
        return encode(frame_);
    }

    // Hands `f` (null: the end) to the encoder and writes every packet it gives back.
    bool encode(AVFrame* f)
    {
        if (avcodec_send_frame(codec_context_, f) < 0)
            return false;
        for (;;) {
            const int r = avcodec_receive_packet(codec_context_, packet_);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return true;
            if (r < 0)
                return false;
            av_packet_rescale_ts(packet_, codec_context_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            const int w = av_interleaved_write_frame(format_, packet_);
            av_packet_unref(packet_);
            if (w < 0)
                return false;
        }
    }

    void stop_worker()
    {
        if (!worker_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    void release()
    {
        sws_freeContext(scale_);
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&codec_context_);
        if (format_) {
            if (format_->pb)
                avio_closep(&format_->pb);
            avformat_free_context(format_);
            format_ = nullptr;
        }
    }

    std::string path_;    ///< the name asked for
    std::string target_;  ///< where the bytes go
    std::string written_; ///< a file of our own beside it, renamed at the end (empty: none)
    std::string codec_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_context_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* scale_ = nullptr;
    int width_ = 0, height_ = 0;
    bool header_written_ = false, finished_ = false, failed_ = false;
    long long encoded_ = 0;

    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> queue_; ///< frames waiting, at most `most_waiting`
    std::vector<std::vector<std::uint8_t>> spare_; ///< their buffers again, to be reused
    bool closing_ = false;
    static constexpr size_t most_waiting = 3;
};

} // namespace

extern "C" Cvideo_encoder* zurido_video_encoder(int version)
{
    return version == zurido_video_version ? new Cffmpeg_encoder() : nullptr;
}
