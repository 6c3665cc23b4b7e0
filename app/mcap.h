// MCAP files, the log format robotics tools open: records in zstd-compressed chunks, each with
// its message indexes, then a summary (schemas, channels, statistics, chunk indexes) that an
// indexed reader finds from the footer; CRC-32 over the data, the chunks and the summary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

class Cmcap_file {
public:
    Cmcap_file() = default;
    ~Cmcap_file();
    Cmcap_file(const Cmcap_file&) = delete;
    Cmcap_file& operator=(const Cmcap_file&) = delete;

    /// Creates `path` and writes the header; false with the reason.
    bool open(const std::string& path, std::string& error);
    bool is_open() const { return file_ != nullptr; }
    /// A schema (`encoding` "jsonschema": `data` a JSON Schema) and a channel of messages in
    /// `message_encoding` ("json") on `topic`; their ids.
    std::uint16_t schema(const std::string& name, const std::string& encoding, const std::string& data);
    std::uint16_t channel(const std::string& topic, std::uint16_t schema, const std::string& message_encoding);
    /// One message at `time_ns` (the run's simulated clock).
    void message(std::uint16_t channel, std::uint64_t time_ns, const std::string& data);
    /// The last chunk, the summary and the footer; false with the reason when something could
    /// not be written whole.
    bool close(std::string& error);

private:
    void write(const std::string& bytes);
    void flush_chunk();

    std::FILE* file_ = nullptr;
    std::uint64_t offset_ = 0;  ///< bytes written
    std::uint32_t data_crc_ = 0; ///< of every byte so far
    bool failed_ = false;
    std::string schemas_, channels_; ///< their records, again in the summary
    std::uint16_t schema_count_ = 0, channel_count_ = 0;
    // The open chunk: its records, its time span, and where each channel's messages stand in it.
    std::string chunk_;
    std::uint64_t chunk_start_ = 0, chunk_end_ = 0;
    std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> chunk_index_;
    std::string chunk_indexes_; ///< a ChunkIndex record for each chunk written
    std::uint32_t chunk_count_ = 0;
    std::map<std::uint16_t, std::uint32_t> sequence_;
    std::map<std::uint16_t, std::uint64_t> counts_;
    std::uint64_t messages_ = 0, first_ = UINT64_MAX, last_ = 0;
};
