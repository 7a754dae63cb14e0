// Damaged attached data. Each case takes one of the packed executables of fixtures.py,
// damages the attached data inside a copy of it (in place, so that the image stays a
// valid executable and the damage stays inside the data and its length value), runs the
// copy with a temporary folder of its own, and checks that the run ends with one of the
// outcomes that the damage allows, in time, with no crash report, and with nothing
// created or changed outside its target directory.
//
//   TORVEL_ROBUSTNESS_CASES=<n>    number of cases (default 240; long runs: a few thousand)
//   TORVEL_ROBUSTNESS_SEED=<n>     seed of the whole run (default 1)
//   TORVEL_ROBUSTNESS_CASE=<i>     run only case i of that seed (to reproduce a failure)
//   TORVEL_ROBUSTNESS_KEEP=1       keep the folders of failing cases
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "payload/attached_data_format.h"
#include "tests/robustness/robustness_support.h"
#include "tests/support/files.h"
#include "tests/support/hostile_names.h"
#include "tests/support/outcomes.h"
#include "tests/support/process.h"

namespace {

constexpr std::uint64_t none = ~std::uint64_t{0};
constexpr unsigned case_time_bound_ms = 30000;

// ---- Seeded randomness (splitmix64: the same sequence on every platform) ----

struct random_source {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    std::uint64_t between(std::uint64_t low, std::uint64_t high) {
        return low + below(high - low + 1);
    }
    bool one_in(std::uint64_t n) { return below(n) == 0; }
    unsigned char byte() { return static_cast<unsigned char>(next()); }
};

std::uint64_t case_seed(std::uint64_t run_seed, std::uint64_t index) {
    random_source mix{run_seed * 0x100000001B3ull + index};
    return mix.next();
}

// ---- Outcomes ----

enum outcome : unsigned {
    ok = 1,                 // status 0, the probe's report
    decode_error = 2,       // "Error, couldn't decode attached data."
    open_failed = 4,        // "Error, failed to open '<target>\...' for writing."
    header_missing = 8,     // "Error, couldn't find attached data header."
    abnormal_end = 16,      // fail-fast status or 3, no output
    load_failed = 32,       // "Error, load DLL. (...)" from the child
    entry_missing = 64,     // "Error, DLL entry point not found." from the child
    no_main_library = 128,  // the child found no record at all
    unexpected = 256,
};
constexpr unsigned any_damage =
    ok | decode_error | open_failed | abnormal_end | load_failed | entry_missing | no_main_library;

const char* outcome_name(unsigned o) {
    switch (o) {
        case ok:
            return "ok";
        case decode_error:
            return "decode-error";
        case open_failed:
            return "open-failed";
        case header_missing:
            return "header-missing";
        case abnormal_end:
            return "abnormal-end";
        case load_failed:
            return "load-failed";
        case entry_missing:
            return "entry-missing";
        case no_main_library:
            return "no-main-library";
        default:
            return "unexpected";
    }
}

std::string outcome_names(unsigned set) {
    std::string out;
    for (unsigned o = 1; o <= unexpected; o <<= 1) {
        if (set & o) out += std::string(out.empty() ? "" : "|") + outcome_name(o);
    }
    return out;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool one_line(const std::string& text) {
    return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

// temp: the case's temporary folder; bin: the folder of the executable (both UTF-8).
unsigned classify(const process_result& r, const std::string& temp, const std::string& bin) {
    std::string out = without_cr(r.out);
    std::string err = without_cr(r.err);
    if (r.timed_out) return unexpected;
    std::string target = temp + "\\onefile_";
    probe_report report = first_probe_report(out);
    if (r.exit_code == 0 && err.empty() && starts_with(out, "argc 1\n") &&
        starts_with(report.lib, target) && report.variable("TORVEL_ONEFILE_DIRECTORY") == bin) {
        return ok;
    }
    if (r.exit_code == 2 && err.empty()) {
        if (out == "Error, couldn't decode attached data.\n") return decode_error;
        if (out == "Error, couldn't find attached data header.\n") return header_missing;
        if (out == "Error, DLL entry point not found.\n") return entry_missing;
        if (out == "Error, attached data holds no main library.\n") return no_main_library;
    }
    if (r.exit_code == 2 && out.empty()) {
        // The path is the record's name as it stands, line breaks included.
        if (starts_with(err, "Error, failed to open '" + target) &&
            ends_with(err, "' for writing.\n")) {
            return open_failed;
        }
        if (one_line(err) && starts_with(err, "Error, load DLL. ([Error ") &&
            ends_with(err, ")\n")) {
            return load_failed;
        }
    }
    // The runtime's fail-fast ends with STATUS_STACK_BUFFER_OVERRUN; without it, 3.
    if ((r.exit_code == 0xC0000409u || r.exit_code == 3) && out.empty() && err.empty())
        return abnormal_end;
    return unexpected;
}

// ---- The attached data inside a packed executable ----

std::uint64_t le(const std::string& bytes, std::uint64_t at, unsigned size) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i)
        v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return v;
}

void put_le(std::string& bytes, std::uint64_t at, std::uint64_t v, unsigned size) {
    for (unsigned i = 0; i < size; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct frame_info {
    std::uint64_t begin = 0, end = 0;  // offsets in the compressed input
    bool skippable = false;
    bool checksum = false;
    std::uint64_t window_descriptor = none;
};

struct region {
    std::string kind;
    std::uint64_t begin = 0, end = 0;
    int frame = -1;
};

struct base_payload {
    std::wstring name;
    std::string image;                   // the packed executable's bytes
    std::uint64_t container = 0;         // file offset of "QOZ"
    std::uint64_t capacity = 0;          // length of the compressed input as built
    std::uint64_t length_value = 0;      // file offset of the length value
    std::uint64_t length_room = 0;       // largest length that keeps the data inside the image
    std::uint64_t frames_end = 0;        // where the frames end and the trailing zeros begin
    std::uint64_t end_marker_ready = 0;  // shortest input that still holds the end marker's block
    std::uint64_t data_end = 0;          // end of the last data frame, its checksum included
    std::vector<frame_info> frames;
    std::vector<region> regions;
    bool record_regions = false;  // names, sizes and content located (stored blocks only)
};

// Finds the data through the locator in the launcher's read-only data: its RVA mapped to
// the file through the section table. The launcher accepts any length that keeps the data
// inside its image (SizeOfImage).
void locate_container(base_payload& b) {
    const std::string tag(attached_data_locator_tag, sizeof attached_data_locator_tag);
    const std::size_t at = b.image.find(tag);
    if (at == std::string::npos) throw std::runtime_error("no attached data locator");
    const std::uint64_t rva = le(b.image, at + attached_data_locator_rva_offset, 8);
    b.capacity = le(b.image, at + attached_data_locator_length_offset, 8);
    b.length_value = at + attached_data_locator_length_offset;
    const std::uint64_t pe = le(b.image, 0x3C, 4);
    const std::uint64_t sections = le(b.image, pe + 6, 2);
    const std::uint64_t optional = pe + 24;
    const std::uint64_t table = optional + le(b.image, pe + 20, 2);
    b.length_room = le(b.image, optional + 56, 4) - rva - attached_data_magic_size;  // SizeOfImage
    b.container = 0;
    for (std::uint64_t i = 0; i < sections; ++i) {
        const std::uint64_t h = table + 40 * i;
        const std::uint64_t va = le(b.image, h + 12, 4), raw_size = le(b.image, h + 16, 4);
        if (rva >= va && rva < va + raw_size) b.container = le(b.image, h + 20, 4) + (rva - va);
    }
    if (b.container == 0 || b.image.compare(b.container, 3, "QOZ") != 0) {
        throw std::runtime_error("the locator does not match the data");
    }
}

void parse_frames(base_payload& b) {
    const std::string data = b.image.substr(b.container + 3, b.capacity);
    std::uint64_t p = 0;
    while (p + 8 <= data.size()) {
        std::uint32_t magic = static_cast<std::uint32_t>(le(data, p, 4));
        frame_info f;
        f.begin = p;
        int index = static_cast<int>(b.frames.size());
        if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) {
            f.skippable = true;
            std::uint64_t size = le(data, p + 4, 4);
            b.regions.push_back({"skippable-header", p, p + 8, index});
            if (size > 0) b.regions.push_back({"skippable-data", p + 8, p + 8 + size, index});
            f.end = p + 8 + size;
        } else if (magic == 0xFD2FB528u) {
            unsigned fhd = static_cast<unsigned char>(data[p + 4]);
            bool single = (fhd >> 5) & 1;
            f.checksum = (fhd >> 2) & 1;
            static const unsigned dict_sizes[] = {0, 1, 2, 4};
            static const unsigned fcs_sizes[] = {0, 2, 4, 8};
            std::uint64_t h = p + 5;
            if (!single) f.window_descriptor = h++;
            h += dict_sizes[fhd & 3];
            h += (fhd >> 6) == 0 ? (single ? 1 : 0) : fcs_sizes[fhd >> 6];
            b.regions.push_back({"frame-magic", p, p + 4, index});
            b.regions.push_back({"frame-header", p + 4, h, index});
            for (;;) {
                std::uint64_t header = le(data, h, 3);
                unsigned type = (header >> 1) & 3;
                std::uint64_t size = header >> 3;
                std::uint64_t content = type == 1 ? 1 : size;
                b.regions.push_back({"block-header", h, h + 3, index});
                const char* kind = type == 0   ? "stored-content"
                                   : type == 1 ? "rle-byte"
                                               : "compressed-content";
                if (content > 0) b.regions.push_back({kind, h + 3, h + 3 + content, index});
                h += 3 + content;
                if (header & 1) break;
            }
            b.end_marker_ready = h;  // the last data frame's is the one that counts
            if (f.checksum) {
                b.regions.push_back({"checksum", h, h + 4, index});
                h += 4;
            }
            f.end = h;
            b.data_end = h;
        } else {
            break;
        }
        b.frames.push_back(f);
        p = f.end;
    }
    b.frames_end = p;
    if (p < b.capacity) b.regions.push_back({"trailing", p, b.capacity, -1});
}

// When every data block is stored, the record stream lies in the input piece by piece:
// find names, size fields and content, and replace the stored-content regions by them.
void locate_records(base_payload& b) {
    struct piece {
        std::uint64_t decoded, input, size;
        int frame;
    };
    std::vector<piece> pieces;
    std::string decoded;
    const std::string data = b.image.substr(b.container + 3, b.capacity);
    for (const region& r : b.regions) {
        if (r.kind == "compressed-content" || r.kind == "rle-byte") return;
        if (r.kind == "stored-content") {
            pieces.push_back({decoded.size(), r.begin, r.end - r.begin, r.frame});
            decoded += data.substr(r.begin, r.end - r.begin);
        }
    }
    std::vector<region> records;  // in decoded offsets
    std::uint64_t p = 0;
    bool first = true;
    while (p + 2 <= decoded.size()) {
        std::uint64_t n = p;
        while (n + 2 <= decoded.size() && le(decoded, n, 2) != 0) n += 2;
        if (n == p) {
            records.push_back({"end-marker", p, p + 2});
            break;
        }
        records.push_back({"name", p, n + 2});
        std::uint64_t size = le(decoded, n + 2, 8);
        records.push_back({"size-field", n + 2, n + 10});
        if (size > 0)
            records.push_back({first ? "main-content" : "content", n + 10, n + 10 + size});
        p = n + 10 + size;
        first = false;
    }
    std::vector<region> kept;
    for (const region& r : b.regions) {
        if (r.kind != "stored-content") kept.push_back(r);
    }
    for (const region& r : records) {
        for (const piece& pc : pieces) {
            std::uint64_t lo = std::max(r.begin, pc.decoded),
                          hi = std::min(r.end, pc.decoded + pc.size);
            if (lo < hi)
                kept.push_back(
                    {r.kind, pc.input + (lo - pc.decoded), pc.input + (hi - pc.decoded), pc.frame});
        }
    }
    b.regions = kept;
    b.record_regions = true;
}

base_payload load_base(const std::wstring& name) {
    base_payload b;
    b.name = name;
    b.image = read_file_bytes(robustness_executable(name));
    locate_container(b);
    parse_frames(b);
    locate_records(b);
    return b;
}

// ---- Damage ----

struct damaged {
    std::string data;      // the compressed input, b.capacity bytes
    std::uint64_t length;  // the length value
    std::string magic = "QOZ";
    std::string what;   // what was done, for the report
    std::string label;  // the kind of damage, for the summary
    unsigned expected = any_damage;
};

std::string hex(std::uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

bool is_data_frame(const frame_info& f) { return !f.skippable; }

// A new input made of the base's frames in the given order, the rest zeros.
bool rebuild(const base_payload& b, const std::vector<std::string>& frames, damaged& d) {
    std::string joined;
    for (const std::string& f : frames) joined += f;
    if (joined.size() > b.capacity) return false;
    d.data = joined + std::string(b.capacity - joined.size(), '\0');
    d.length = d.data.size();
    return true;
}

std::vector<std::string> frame_bytes(const base_payload& b, const std::string& data) {
    std::vector<std::string> frames;
    for (const frame_info& f : b.frames) frames.push_back(data.substr(f.begin, f.end - f.begin));
    return frames;
}

// Damage to bytes of one region; the expectation depends on what the region is.
void damage_region(const base_payload& b, random_source& rng, damaged& d) {
    std::vector<std::string> kinds;
    for (const region& r : b.regions) {
        bool protected_main =
            r.kind == "main-content" && !b.frames[static_cast<std::size_t>(r.frame)].checksum;
        if (!protected_main && std::find(kinds.begin(), kinds.end(), r.kind) == kinds.end())
            kinds.push_back(r.kind);
    }
    const std::string kind = kinds[rng.below(kinds.size())];
    std::vector<const region*> candidates;
    for (const region& r : b.regions) {
        if (r.kind == kind) candidates.push_back(&r);
    }
    const region& r = *candidates[rng.below(candidates.size())];
    bool flip = rng.one_in(2);
    unsigned changes = static_cast<unsigned>(rng.between(1, 4));
    std::set<std::pair<std::uint64_t, unsigned>> done;
    std::ostringstream what;
    what << (flip ? "flip" : "set") << " in " << kind << " [" << hex(r.begin) << "," << hex(r.end)
         << ")";
    for (unsigned i = 0; i < changes; ++i) {
        std::uint64_t at = rng.between(r.begin, r.end - 1);
        if (flip) {
            unsigned bit = static_cast<unsigned>(rng.below(8));
            if (!done.insert({at, bit}).second) continue;  // a second flip would undo the first
            d.data[at] = static_cast<char>(d.data[at] ^ (1 << bit));
            what << " " << hex(at) << ":bit" << bit;
        } else {
            static const unsigned char specials[] = {0x00, 0xFF, 0x7F, 0x80, 0x5C, 0x2E};
            unsigned char v = rng.one_in(2) ? specials[rng.below(sizeof specials)] : rng.byte();
            if (static_cast<unsigned char>(d.data[at]) == v) v ^= 0x01;
            d.data[at] = static_cast<char>(v);
            what << " " << hex(at) << "=" << hex(v);
        }
    }
    d.what = what.str();
    d.label = (flip ? "flip in " : "set in ") + kind;
    const frame_info* f = r.frame >= 0 ? &b.frames[static_cast<std::size_t>(r.frame)] : nullptr;
    if (kind == "trailing" || kind == "skippable-data") {
        d.expected = ok;  // never decoded
    } else if (kind == "checksum" || kind == "main-content") {
        d.expected = decode_error;  // the frame's checksum no longer matches
    } else if (kind == "content") {
        d.expected = f->checksum ? decode_error : ok;  // unchecked: only the file's bytes change
    } else if (kind == "frame-magic") {
        std::uint32_t magic = static_cast<std::uint32_t>(le(d.data, r.begin, 4));
        bool still_a_frame = magic == 0xFD2FB528u || (magic & 0xFFFFFFF0u) == 0x184D2A50u;
        d.expected = still_a_frame ? any_damage : decode_error;
    }
}

void damage_magic(random_source& rng, damaged& d) {
    unsigned changes = static_cast<unsigned>(rng.between(1, 3));
    std::ostringstream what;
    what << "magic";
    for (unsigned i = 0; i < changes; ++i) {
        std::size_t at = static_cast<std::size_t>(rng.below(3));
        unsigned char v = rng.byte();
        if (static_cast<unsigned char>(d.magic[at]) == v) v ^= 0x20;
        d.magic[at] = static_cast<char>(v);
        what << " " << at << "=" << hex(v);
    }
    d.what = what.str();
    d.label = "magic";
    d.expected = header_missing;
}

// The length value cut at a boundary of some region, or anywhere up to the end of the
// data's section.
void damage_length(const base_payload& b, random_source& rng, damaged& d) {
    std::uint64_t cut;
    if (rng.one_in(3)) {
        cut = rng.below(b.length_room + 1);
    } else {
        const region& r = b.regions[rng.below(b.regions.size())];
        std::uint64_t edge = rng.one_in(2) ? r.begin : r.end;
        std::uint64_t shift = rng.below(3);
        cut = rng.one_in(2) ? edge + shift : (edge >= shift ? edge - shift : 0);
        if (cut > b.capacity) cut = b.capacity;
    }
    d.length = cut;
    d.what = "length " + hex(cut) + " (as built " + hex(b.capacity) + ")";
    d.label = "length";
    if (cut >= b.data_end) {
        d.expected = ok;  // only bytes after the frames are cut
    } else if (cut >= b.end_marker_ready) {
        // The last frame's checksum is cut. The decoder holds back output until it has
        // read the checksum, so the end marker arrives only when no output was held back
        // at the moment the input ran out; otherwise the reader finds no input left.
        d.expected = ok | decode_error;
    } else {
        d.expected = decode_error;  // the end marker's block is incomplete
    }
}

void damage_window(const base_payload& b, random_source& rng, damaged& d) {
    std::vector<const frame_info*> frames;
    for (const frame_info& f : b.frames) {
        if (is_data_frame(f) && f.window_descriptor != none) frames.push_back(&f);
    }
    const frame_info& f = *frames[rng.below(frames.size())];
    unsigned descriptor;
    switch (rng.below(3)) {
        case 0:  // just above 128 MiB: exponent 27 with a mantissa, or a larger exponent
            descriptor = rng.one_in(2) ? ((27 - 10) << 3) | static_cast<unsigned>(rng.between(1, 7))
                                       : static_cast<unsigned>(rng.between(28, 41) - 10) << 3;
            d.expected = decode_error;
            d.label = "window above the limit";
            break;
        case 1:  // exactly 128 MiB: still accepted
            descriptor = (27 - 10) << 3;
            d.expected = ok;
            d.label = "window at the limit";
            break;
        default:  // smaller than the frame needs (or not): anything the damage allows
            descriptor = static_cast<unsigned>(rng.below(256));
            d.expected = any_damage;
            d.label = "window any";
            break;
    }
    d.data[f.window_descriptor] = static_cast<char>(descriptor);
    d.what = "window descriptor " + hex(descriptor) + " in frame at " + hex(f.begin);
}

void damage_frames(const base_payload& b, random_source& rng, damaged& d) {
    std::vector<std::string> frames = frame_bytes(b, d.data);
    std::vector<bool> data_frame;
    for (const frame_info& f : b.frames) data_frame.push_back(is_data_frame(f));
    std::vector<std::string> before;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (data_frame[i]) before.push_back(frames[i]);
    }
    std::size_t n = frames.size();
    std::ostringstream what;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<std::string> changed = frames;
        std::vector<bool> changed_data = data_frame;
        what.str("");
        switch (rng.below(4)) {
            case 0: {  // duplicate a frame in place
                std::size_t i = rng.below(n);
                changed.insert(changed.begin() + static_cast<long>(i), frames[i]);
                changed_data.insert(changed_data.begin() + static_cast<long>(i), data_frame[i]);
                what << "duplicate frame " << i;
                d.label = "duplicate frame";
                break;
            }
            case 1: {  // swap two frames
                std::size_t i = rng.below(n), j = rng.below(n);
                if (i == j) continue;
                std::swap(changed[i], changed[j]);
                std::vector<bool>::swap(changed_data[i], changed_data[j]);
                what << "swap frames " << i << " and " << j;
                d.label = "swap frames";
                break;
            }
            case 2: {  // drop a frame
                std::size_t i = rng.below(n);
                changed.erase(changed.begin() + static_cast<long>(i));
                changed_data.erase(changed_data.begin() + static_cast<long>(i));
                what << "drop frame " << i;
                d.label = "drop frame";
                break;
            }
            default: {  // a new skippable frame at a frame boundary
                std::size_t i = rng.below(n + 1);
                std::string content(static_cast<std::size_t>(rng.below(65)), '\0');
                for (char& c : content) c = static_cast<char>(rng.byte());
                std::string frame(8, '\0');
                put_le(frame, 0, 0x184D2A50u + rng.below(16), 4);
                put_le(frame, 4, content.size(), 4);
                changed.insert(changed.begin() + static_cast<long>(i), frame + content);
                changed_data.insert(changed_data.begin() + static_cast<long>(i), false);
                what << "skippable frame of " << content.size() << " bytes before frame " << i;
                d.label = "insert skippable frame";
                break;
            }
        }
        if (!rebuild(b, changed, d)) continue;  // no room for the copy
        std::vector<std::string> after;
        for (std::size_t i = 0; i < changed.size(); ++i) {
            if (changed_data[i]) after.push_back(changed[i]);
        }
        // The record stream is unchanged when only skippable frames moved.
        d.expected = after == before ? ok : any_damage;
        std::uint64_t used = 0;
        for (const std::string& f : changed) used += f.size();
        if (rng.one_in(2)) d.length = used;  // or keep the zeros after the frames
        what << ", length " << hex(d.length);
        d.what = what.str();
        return;
    }
    d.what = "frames unchanged (no room)";
    d.label = "none";
    d.expected = ok;
}

void damage_trailing(const base_payload& b, random_source& rng, damaged& d) {
    std::uint64_t room = b.capacity - b.frames_end;
    std::uint64_t n = rng.between(1, room);
    for (std::uint64_t i = 0; i < n; ++i) d.data[b.frames_end + i] = static_cast<char>(rng.byte());
    if (rng.one_in(2)) d.length = b.frames_end + n;
    d.what = hex(n) + " random bytes after the frames, length " + hex(d.length);
    d.label = "trailing bytes";
    d.expected = ok;
}

void damage_splice(const base_payload& b, random_source& rng, damaged& d) {
    std::uint64_t n = rng.between(1, 64);
    std::uint64_t at = rng.below(b.frames_end - n);
    for (std::uint64_t i = 0; i < n; ++i) d.data[at + i] = static_cast<char>(rng.byte());
    d.what = hex(n) + " random bytes at " + hex(at);
    d.label = "random bytes";
    d.expected = any_damage;
}

damaged make_case(const base_payload& b, random_source& rng) {
    damaged d;
    d.data = b.image.substr(b.container + 3, b.capacity);
    d.length = b.capacity;
    unsigned steps = rng.one_in(5) ? 2 : 1;
    std::string what;
    bool magic = false;
    for (unsigned step = 0; step < steps; ++step) {
        switch (rng.below(16)) {
            case 0:
                damage_magic(rng, d);
                magic = true;
                break;
            case 1:
            case 2:
                damage_length(b, rng, d);
                break;
            case 3:
                damage_window(b, rng, d);
                break;
            case 4:
            case 5:
                damage_frames(b, rng, d);
                break;
            case 6:
                damage_trailing(b, rng, d);
                break;
            case 7:
                damage_splice(b, rng, d);
                break;
            default:
                damage_region(b, rng, d);
                break;
        }
        what += (step > 0 ? "; then " : "") + d.what;
    }
    d.what = what;
    if (steps > 1) d.label = "two damages";
    if (magic) {
        d.expected = header_missing;  // the header is checked before anything is decoded
    } else if (steps > 1) {
        d.expected = any_damage;
    }
    return d;
}

std::string write_image(const base_payload& b, const damaged& d) {
    std::string image = b.image;
    image.replace(b.container, 3, d.magic);
    image.replace(b.container + 3, b.capacity, d.data);
    put_le(image, b.length_value, d.length, 8);
    return image;
}

// ---- One case: its own folders, the run and the checks ----

struct entry_state {
    bool directory;
    std::string content;
    bool operator==(const entry_state&) const = default;
};

void snapshot_into(const std::wstring& root, const std::wstring& prefix,
                   std::map<std::wstring, entry_state>* out, bool with_content) {
    for (const auto& [name, is_directory] : list_directory(root)) {
        std::wstring path = root + L"\\" + name;
        if (is_directory) {
            (*out)[prefix + name] = {true, {}};
            snapshot_into(path, prefix + name + L"\\", out, with_content);
        } else {
            (*out)[prefix + name] = {false, with_content ? read_file_bytes(path) : std::string()};
        }
    }
}

std::map<std::wstring, entry_state> snapshot(const std::wstring& root, bool with_content) {
    std::map<std::wstring, entry_state> entries;
    snapshot_into(root, L"", &entries, with_content);
    return entries;
}

struct case_report {
    unsigned got = unexpected;
    std::vector<std::string> problems;
    process_result result;
    std::wstring temp;
    unsigned retries = 0;
};

// The system failed to start a process (under a heavily loaded Wine, CreateProcessW now
// and then fails with ERROR_INTERNAL_ERROR): the harness's start of the launcher, or the
// launcher's start of its child. Neither says anything about the attached data.
bool start_failed(const process_result& r) {
    return starts_with(r.err, "run_process: CreateProcessW failed") ||
           starts_with(r.err, "Error, couldn't launch child ([Error 1359]");
}

case_report run_case(const std::wstring& case_root, const std::string& image, unsigned expected) {
    case_report report;
    const std::wstring bin = case_root + L"\\bin", temp = case_root + L"\\temp",
                       cwd = case_root + L"\\cwd";
    for (const std::wstring& d : {case_root, bin, temp, cwd, cwd + L"\\sub"})
        CreateDirectoryW(d.c_str(), nullptr);
    write_file_bytes(cwd + L"\\sentinel.txt", "left alone");
    write_file_bytes(cwd + L"\\sub\\inner.txt", "left alone too");
    const std::wstring exe = bin + L"\\damaged.exe";
    write_file_bytes(exe, image);
    auto outside_before = snapshot(bin, true);
    auto cwd_before = snapshot(cwd, true);

    process_options options = isolated_run(temp, L"report");
    options.current_directory = cwd;
    options.timeout_ms = case_time_bound_ms;
    process_result r;
    std::chrono::milliseconds elapsed{};
    for (;;) {
        auto started = std::chrono::steady_clock::now();
        r = run_process(exe, {exe}, options);
        elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        if (!start_failed(r) || report.retries == 3) break;
        ++report.retries;
        for (const std::wstring& target : onefile_directories(temp)) remove_tree(target);
    }
    report.result = r;
    report.temp = temp;

    report.got = classify(r, narrow(temp), narrow(bin));
    if (!(report.got & expected)) {
        report.problems.push_back("outcome " + std::string(outcome_name(report.got)) +
                                  ", expected " + outcome_names(expected) + "; status " +
                                  hex(r.exit_code) + (r.timed_out ? " (timed out)" : "") +
                                  "\n  stdout: " + r.out.substr(0, 400) +
                                  "\n  stderr: " + r.err.substr(0, 1200));
    }
    if (elapsed.count() > case_time_bound_ms)
        report.problems.push_back("took " + std::to_string(elapsed.count()) + " ms");
    if (snapshot(bin, true) != outside_before)
        report.problems.push_back("the executable's folder changed");
    if (snapshot(cwd, true) != cwd_before)
        report.problems.push_back("the current directory changed");
    auto root_entries = list_directory(case_root);
    if (root_entries.size() != 3)
        report.problems.push_back("something appeared next to temp, bin and cwd");
    std::size_t targets = 0;
    for (const auto& [name, is_directory] : list_directory(temp)) {
        if (name.rfind(L"onefile_", 0) == 0 && is_directory) {
            ++targets;
        } else {
            report.problems.push_back("the temporary folder holds " + narrow(name));
        }
    }
    if (targets > 1) report.problems.push_back("more than one target directory");
    // Every end of the launcher's own, a fatal report or an abnormal end included, removes
    // the folder it made.
    if (targets != 0 && !r.timed_out)
        report.problems.push_back("the target directory was left behind");
    if (!processes_named(L"damaged.exe").empty())
        report.problems.push_back("a process of the case still runs");
    return report;
}

std::uint64_t variable_or(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 0) : fallback;
}

const std::wstring base_names[] = {L"damage_single", L"damage_frames", L"damage_raw"};

TEST(HostileNames, ANameThatWouldLeaveTheTargetDirectoryOrNameADeviceIsRefused) {
    // Each name follows the main library (fixtures.py).
    const auto cases = hostile_names();
    ASSERT_FALSE(cases.empty());
    std::wstring root = make_fresh_directory(L"hostile");
    for (const auto& [fixture, name] : cases) {
        SCOPED_TRACE(narrow(fixture));
        case_report report = run_case(root + L"\\" + fixture,
                                      read_file_bytes(robustness_executable(fixture)), open_failed);
        for (const std::string& p : report.problems) ADD_FAILURE() << p;
        // Refused, and the folder with the main library in it removed at the fatal report.
        std::wstring folder = run_folder_in_open_failure(report.result.err, report.temp);
        if (folder.empty()) {
            ADD_FAILURE() << "no run folder in the report: " << report.result.err;
            continue;
        }
        EXPECT_EQ(without_cr(report.result.err),
                  "Error, failed to open '" + narrow(folder + L"\\" + name) + "' for writing.\n");
        remove_tree(root + L"\\" + fixture);
    }
    remove_tree(root);
}

TEST(DamagedAttachedData, TheBasesAreFoundAndRunAsBuilt) {
    std::wstring root = make_fresh_directory(L"damage_bases");
    for (const std::wstring& name : base_names) {
        base_payload b = load_base(name);
        SCOPED_TRACE(narrow(name));
        EXPECT_GT(b.frames_end, 0u);
        EXPECT_LT(b.frames_end, b.capacity);  // room after the frames
        EXPECT_LE(b.end_marker_ready, b.frames_end);
        damaged d;
        d.data = b.image.substr(b.container + 3, b.capacity);
        d.length = b.capacity;
        EXPECT_EQ(write_image(b, d), b.image);
        case_report report = run_case(root + L"\\" + name, b.image, ok);
        for (const std::string& p : report.problems) ADD_FAILURE() << p;
    }
    EXPECT_EQ(load_base(L"damage_frames").frames.size(), 4u);
    base_payload raw = load_base(L"damage_raw");
    EXPECT_TRUE(raw.record_regions);
    std::size_t names = 0;
    for (const region& r : raw.regions) names += r.kind == "name";
    EXPECT_EQ(names, 6u);
    remove_tree(root);
}

TEST(DamagedAttachedData, EveryCaseEndsInAnOutcomeItsDamageAllows) {
    const std::uint64_t run_seed = variable_or("TORVEL_ROBUSTNESS_SEED", 1);
    const std::uint64_t count = variable_or("TORVEL_ROBUSTNESS_CASES", 240);
    const std::uint64_t only = variable_or("TORVEL_ROBUSTNESS_CASE", none);
    const bool keep = variable_or("TORVEL_ROBUSTNESS_KEEP", 0) != 0;
    std::vector<base_payload> bases;
    for (const std::wstring& name : base_names) bases.push_back(load_base(name));

    std::wstring root = make_fresh_directory(L"damage");
    std::map<std::string, std::uint64_t> tally, kinds;
    std::uint64_t failures = 0, runs = 0, retries = 0;
    const std::uint64_t first = only != none ? only : 0, end = only != none ? only + 1 : count;
    for (std::uint64_t index = first; index < end; ++index) {
        std::uint64_t seed = case_seed(run_seed, index);
        random_source rng{seed};
        const base_payload& b = bases[rng.below(bases.size())];
        damaged d = make_case(b, rng);
        std::wstring case_root = root + L"\\c" + std::to_wstring(index);
        case_report report = run_case(case_root, write_image(b, d), d.expected);
        ++runs;
        retries += report.retries;
        ++tally[outcome_name(report.got)];
        ++kinds[d.label];
        if (!report.problems.empty()) {
            ++failures;
            std::string text;
            for (const std::string& p : report.problems) text += "\n  " + p;
            ADD_FAILURE() << "case " << index << " of seed " << run_seed << " (case seed "
                          << hex(seed) << ", base " << narrow(b.name) << "): " << d.what << text
                          << "\n  again: TORVEL_ROBUSTNESS_SEED=" << run_seed
                          << " TORVEL_ROBUSTNESS_CASE=" << index;
        }
        if (report.problems.empty() || !keep) remove_tree(case_root);
    }
    std::ostringstream summary;
    summary << runs << " cases of seed " << run_seed << ", " << failures << " failed, " << retries
            << " started again after the system failed to start a process; outcomes:";
    for (const auto& [name, n] : tally) summary << " " << name << "=" << n;
    summary << "\ndamage:";
    for (const auto& [name, n] : kinds) summary << " " << name << "=" << n << ";";
    std::printf("%s\n", summary.str().c_str());
    if (failures == 0 || !keep) remove_tree(root);
}

}  // namespace
