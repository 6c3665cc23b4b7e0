/*
 * Writes an MCAP log front to back, without seeking. Messages collect uncompressed in chunk_ until
 * it reaches chunk_size; flush_chunk then writes them as one chunk followed by its message
 * indexes. What the summary needs is gathered on the way and written by close, so the file is not
 * complete before close has run. All output goes through write, which advances offset_ and
 * data_crc_, and the recorded positions rely on that. open comes first, since write drops what it
 * is given while no file is open.
 */
#include "app/mcap.h"

#include "base/process.h"

#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr char magic[] = "\x89MCAP0\r\n";
constexpr std::size_t chunk_size = 1 << 20; // uncompressed bytes a chunk holds, about

enum : std::uint8_t {
    HEADER = 0x01, FOOTER = 0x02, SCHEMA = 0x03, CHANNEL = 0x04, MESSAGE = 0x05, CHUNK = 0x06, MESSAGE_INDEX = 0x07,
    CHUNK_INDEX = 0x08, STATISTICS = 0x0B, SUMMARY_OFFSET = 0x0E, DATA_END = 0x0F
};

// Little-endian fields, as the format has them.
template <typename T>
void put(std::string& out, T v)
{
    // The lowest byte goes first on any host: 300 (0x012C) as 16 bits becomes 2C 01.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
}
void put_string(std::string& out, const std::string& s)
{
    put<std::uint32_t>(out, static_cast<std::uint32_t>(s.size()));
    out += s;
}
// The length counts the content alone, not the nine bytes of opcode and length before it: 20 bytes
// of content make a record of 29.
std::string record(std::uint8_t op, const std::string& content)
{
    std::string r;
    r += static_cast<char>(op);
    put<std::uint64_t>(r, content.size());
    return r + content;
}
// Start with 0 and pass each result back in: the CRC of two pieces in turn equals that of both
// joined.
std::uint32_t crc(std::uint32_t running, const std::string& bytes)
{
    return static_cast<std::uint32_t>(
        crc32(running, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

} // namespace

Cmcap_file::~Cmcap_file()
{
    // A destructor has no way to report a failure, so a caller that wants the reason calls close
    // itself first.
    std::string ignored;
    close(ignored);
}

bool Cmcap_file::open(const std::string& path, std::string& error)
{
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        error = std::strerror(errno);
        return false;
    }
    write(std::string(magic, 8));
    std::string h;
    put_string(h, "");
    put_string(h, std::string("zurido ") + zurido_version());
    write(record(HEADER, h));
    return true;
}

void Cmcap_file::write(const std::string& bytes)
{
    if (!file_ || failed_)
        return;
    // One short write stops all later ones, and failed_ makes close return false.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        failed_ = true;
    offset_ += bytes.size();
    data_crc_ = crc(data_crc_, bytes);
}

std::uint16_t Cmcap_file::schema(const std::string& name, const std::string& encoding, const std::string& data)
{
    // Schema ids start at 1, because MCAP reserves 0 for a channel without a schema; channel ids
    // start at 0.
    const std::uint16_t id = ++schema_count_;
    std::string s;
    put<std::uint16_t>(s, id);
    put_string(s, name);
    put_string(s, encoding);
    put_string(s, data);
    const std::string r = record(SCHEMA, s);
    schemas_ += r;
    write(r);
    return id;
}

std::uint16_t Cmcap_file::channel(const std::string& topic, std::uint16_t schema, const std::string& message_encoding)
{
    const std::uint16_t id = channel_count_++;
    std::string c;
    put<std::uint16_t>(c, id);
    put<std::uint16_t>(c, schema);
    put_string(c, topic);
    put_string(c, message_encoding);
    put<std::uint32_t>(c, 0); // no metadata
    const std::string r = record(CHANNEL, c);
    channels_ += r;
    write(r);
    return id;
}

void Cmcap_file::message(std::uint16_t channel, std::uint64_t time_ns, const std::string& data)
{
    if (chunk_.empty())
        chunk_start_ = time_ns;
    chunk_start_ = std::min(chunk_start_, time_ns);
    chunk_end_ = std::max(chunk_end_, time_ns);
    // Taken before the record is appended, so the size is the offset of the record's first byte in
    // the uncompressed chunk.
    chunk_index_[channel].push_back({time_ns, chunk_.size()});
    // Straight into the chunk: a scan's message is kilobytes, every step.
    chunk_ += static_cast<char>(MESSAGE);
    // Channel, sequence and two times take 22 bytes, so 100 bytes of data give a length of 122. It
    // must match the fields put below.
    put<std::uint64_t>(chunk_, 2 + 4 + 8 + 8 + data.size());
    put<std::uint16_t>(chunk_, channel);
    put<std::uint32_t>(chunk_, sequence_[channel]++);
    put<std::uint64_t>(chunk_, time_ns);
    // The log time and the publish time are the same here.
    put<std::uint64_t>(chunk_, time_ns);
    chunk_ += data;
    ++messages_;
    ++counts_[channel];
    first_ = std::min(first_, time_ns);
    last_ = std::max(last_, time_ns);
    // Checked after the append, so a chunk can pass chunk_size by up to one record and a message
    // is never split.
    if (chunk_.size() >= chunk_size)
        flush_chunk();
}

void Cmcap_file::flush_chunk()
{
    if (chunk_.empty())
        return;
    std::string packed(ZSTD_compressBound(chunk_.size()), '\0');
    const std::size_t n = ZSTD_compress(&packed[0], packed.size(), chunk_.data(), chunk_.size(), 1);
    std::string c;
    put<std::uint64_t>(c, chunk_start_);
    put<std::uint64_t>(c, chunk_end_);
    put<std::uint64_t>(c, chunk_.size());
    // The CRC is over the uncompressed records, which a reader checks after unpacking.
    put<std::uint32_t>(c, crc(0, chunk_));
    // If compression fails the records are stored as they are, so no message is lost.
    if (ZSTD_isError(n)) {
        put_string(c, "");
        put<std::uint64_t>(c, chunk_.size());
        c += chunk_;
    } else {
        put_string(c, "zstd");
        put<std::uint64_t>(c, n);
        c.append(packed.data(), n);
    }
    const std::uint64_t start = offset_;
    const std::string chunk_record = record(CHUNK, c);
    write(chunk_record);
    // Each channel's messages in the chunk: their times and where they begin in its records.
    const std::uint64_t indexes_start = offset_;
    std::string offsets;
    for (const auto& [channel, entries] : chunk_index_) {
        std::string i;
        put<std::uint16_t>(i, channel);
        put<std::uint32_t>(i, static_cast<std::uint32_t>(entries.size() * 16));
        for (const auto& e : entries) {
            put<std::uint64_t>(i, e.first);
            put<std::uint64_t>(i, e.second);
        }
        put<std::uint16_t>(offsets, channel);
        // Read before the write on the next line moves offset_ on: this is where the channel's
        // index record begins.
        put<std::uint64_t>(offsets, offset_);
        write(record(MESSAGE_INDEX, i));
    }
    std::string x;
    put<std::uint64_t>(x, chunk_start_);
    put<std::uint64_t>(x, chunk_end_);
    put<std::uint64_t>(x, start);
    put<std::uint64_t>(x, chunk_record.size());
    put<std::uint32_t>(x, static_cast<std::uint32_t>(offsets.size()));
    x += offsets;
    put<std::uint64_t>(x, offset_ - indexes_start);
    put_string(x, ZSTD_isError(n) ? "" : "zstd");
    put<std::uint64_t>(x, ZSTD_isError(n) ? chunk_.size() : n);
    put<std::uint64_t>(x, chunk_.size());
    chunk_indexes_ += record(CHUNK_INDEX, x);
    ++chunk_count_;
    chunk_.clear();
    chunk_index_.clear();
}

bool Cmcap_file::close(std::string& error)
{
    if (!file_)
        return true;
    flush_chunk();
    std::string end;
    // Copied before the DATA_END record is written, so it covers everything ahead of that record.
    put<std::uint32_t>(end, data_crc_);
    write(record(DATA_END, end));
    // The summary: schemas, channels, statistics, chunk indexes, each group's offset.
    const std::uint64_t summary_start = offset_;
    std::uint32_t summary_crc = 0;
    std::string offsets;
    // Writes the records of one kind together and notes opcode, start and length for the summary
    // offsets. The start has to be read before the write.
    auto group = [&](std::uint8_t op, const std::string& records) {
        if (records.empty())
            return;
        put<std::uint8_t>(offsets, op);
        put<std::uint64_t>(offsets, offset_);
        put<std::uint64_t>(offsets, records.size());
        summary_crc = crc(summary_crc, records);
        write(records);
    };
    group(SCHEMA, schemas_);
    group(CHANNEL, channels_);
    std::string s;
    put<std::uint64_t>(s, messages_);
    put<std::uint16_t>(s, schema_count_);
    put<std::uint32_t>(s, channel_count_);
    put<std::uint32_t>(s, 0); // attachments
    put<std::uint32_t>(s, 0); // metadata
    put<std::uint32_t>(s, chunk_count_);
    // first_ starts at the largest value so that std::min works; a log without messages gets 0
    // instead.
    put<std::uint64_t>(s, messages_ ? first_ : 0);
    put<std::uint64_t>(s, last_);
    put<std::uint32_t>(s, static_cast<std::uint32_t>(counts_.size() * 10));
    for (const auto& [channel, count] : counts_) {
        put<std::uint16_t>(s, channel);
        put<std::uint64_t>(s, count);
    }
    group(STATISTICS, record(STATISTICS, s));
    group(CHUNK_INDEX, chunk_indexes_);
    const std::uint64_t offsets_start = offset_;
    std::string offset_records;
    // Each entry is 1 + 8 + 8 = 17 bytes, as group put them.
    for (std::size_t k = 0; k + 17 <= offsets.size(); k += 17)
        offset_records += record(SUMMARY_OFFSET, offsets.substr(k, 17));
    summary_crc = crc(summary_crc, offset_records);
    write(offset_records);
    // The footer's CRC covers the summary and the footer up to itself.
    std::string f;
    put<std::uint64_t>(f, summary_start);
    put<std::uint64_t>(f, offsets_start);
    std::string head;
    head += static_cast<char>(FOOTER);
    put<std::uint64_t>(head, 8 + 8 + 4);
    summary_crc = crc(summary_crc, head + f);
    put<std::uint32_t>(f, summary_crc);
    write(head + f);
    write(std::string(magic, 8));
    errno = 0;
    const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
    const int why = errno;
    // fclose stands first in the condition so that it runs even after a failed flush; otherwise
    // the handle would leak.
    const bool ok = std::fclose(file_) == 0 && flushed && !failed_;
    file_ = nullptr;
    if (!ok)
        error = std::strerror(why ? why : errno ? errno : EIO);
    return ok;
}
