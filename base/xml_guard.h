// The XML files the program reads (settings, track placement) go to the engine's reader only
// after a check: that reader scans for '>' and friends without looking for the end of its text,
// and takes "<!x>" for a comment of negative length, so a cut or odd file made it read past its
// buffer. The check follows the reader's own steps over the same characters and refuses any
// file on which one of them would leave the text.
#pragma once

#include <irrlicht.h>

#include <cstddef>
#include <string>

/// Files above this size are refused: the program's XML files are a few hundred bytes.
constexpr std::size_t xml_size_limit = 1 << 20;

/// Empty when the engine's reader stays inside `bytes`; else what is wrong, as
/// "line N: ...". The encoding is taken from the byte order mark, as the reader does.
std::string check_xml_bytes(const unsigned char* bytes, std::size_t size);

/// The engine's reader over a checked file (archive or working folder). Null with `refusal`
/// empty when the file cannot be opened, null with the reason when it is refused.
irr::io::IXMLReader* open_checked_xml(irr::io::IFileSystem* fs, const irr::io::path& name, std::string& refusal);
