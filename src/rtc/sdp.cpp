/*
 * Reads the player's SDP offer with GStreamer's SDP parser and edits webrtcbin's answer as plain
 * text. read_offer_formats picks the payload types of the two send tracks. It takes, in the
 * offer's own format order, the first receiving video section with H.264 at 90000 Hz and
 * packetization-mode=1, and the first receiving audio section with Opus at 48000 Hz. It also keeps
 * that H.264 fmtp, which with_video_fmtp later writes back into the answer. with_track_ids
 * rewrites the msid data of each media section. Both answer editors rebuild the text with CRLF
 * line ends and drop a blank last line.
 */
#include "rtc/sdp.h"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/ascii.h"

namespace tesvan::rtc {
namespace {

// Splits at '\n' and strips one trailing '\r' per line. For example, "v=0\r\no=x\r\n" gives "v=0"
// and "o=x". A final newline adds no empty entry, so an empty last entry only comes from a blank
// line at the end. Empty text gives no lines.
std::vector<std::string_view> sdp_lines(std::string_view sdp) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < sdp.size()) {
        auto end = sdp.find('\n', start);
        std::string_view line = sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// "a=<name>:<pt> <value>" of the given payload type in a media section, if present.
const GstSDPAttribute* payload_attribute(const GstSDPMedia* media, const char* name, std::string_view pt) {
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
        if (!attr->key || std::strcmp(attr->key, name) != 0 || !attr->value) continue;
        std::string_view value = attr->value;
        // The payload type must be followed by a space or tab, so for pt "96" the value "960
        // H264/90000" does not match, while "96 H264/90000" does.
        if (value.size() > pt.size() && value.starts_with(pt) && (value[pt.size()] == ' ' || value[pt.size()] == '\t'))
            return attr;
    }
    return nullptr;
}

// Expects an attribute that payload_attribute found for the same pt, so the value is longer than
// pt. Returns what follows the pt and its blanks, e.g. "H264/90000" from "96 H264/90000".
std::string_view after_payload(const GstSDPAttribute* attr, std::string_view pt) {
    std::string_view value = attr->value;
    value.remove_prefix(pt.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    return value;
}

// Compares whole ';'-separated items, trimmed of spaces, ignoring case. " Packetization-Mode=1 "
// matches "packetization-mode=1", but "packetization-mode = 1" and "packetization-mode=10" do not.
bool has_parameter(std::string_view fmtp, std::string_view wanted) {
    std::size_t start = 0;
    while (start <= fmtp.size()) {
        auto end = fmtp.find(';', start);
        std::string_view item =
            fmtp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (ascii_equal_ignoring_case(item, wanted)) return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

// The media section receives what the host sends: not rejected, not sendonly or inactive.
bool player_receives(const GstSDPMedia* media) {
    // Port 0 marks a section that the offerer rejected.
    if (gst_sdp_media_get_port(media) == 0) return false;
    const char* proto = gst_sdp_media_get_proto(media);
    // A transport such as "UDP/TLS/RTP/SAVPF" passes, and one without "RTP" in it is skipped.
    if (!proto || !std::strstr(proto, "RTP")) return false;
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
        // Only these two directions are excluded, so sendrecv, recvonly and sections with no
        // direction attribute all count as receiving.
        if (attr->key && (std::strcmp(attr->key, "sendonly") == 0 || std::strcmp(attr->key, "inactive") == 0))
            return false;
    }
    return true;
}

// Accepts only non-empty all-digit text up to 127, the range of the 7-bit RTP payload type.
// Checking before each multiply keeps the value small: "12800" stops at its fourth digit, and
// "1000" fails at the final check.
bool parse_payload_type(const char* text, unsigned& out) {
    if (!text || !*text) return false;
    unsigned value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || value > 127) return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value > 127) return false;
    out = value;
    return true;
}

// Frees the parsed message on every return path of read_offer_formats.
struct SdpMessage {
    GstSDPMessage* msg = nullptr;
    ~SdpMessage() {
        if (msg) gst_sdp_message_free(msg);
    }
};

}  // namespace

Result<OfferFormats> read_offer_formats(std::string_view sdp) {
    if (!sdp.starts_with("v=")) return fail("Offer is not an SDP description");
    // Copied so the parser gets NUL-terminated text.
    std::string text(sdp);
    SdpMessage parsed;
    if (gst_sdp_message_new_from_text(text.c_str(), &parsed.msg) != GST_SDP_OK || !parsed.msg)
        return fail("Offer is not an SDP description");
    std::optional<OfferFormats> formats;
    bool have_video = false;
    bool have_audio = false;
    OfferFormats out;
    for (guint i = 0; i < gst_sdp_message_medias_len(parsed.msg); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(parsed.msg, i);
        const char* kind = gst_sdp_media_get_media(media);
        if (!kind || !player_receives(media)) continue;
        bool video = std::strcmp(kind, "video") == 0;
        bool audio = std::strcmp(kind, "audio") == 0;
        // Only the first section of each kind that yields a match is used; any later video or
        // audio section, and every other media kind, is skipped.
        if ((video && have_video) || (audio && have_audio) || (!video && !audio)) continue;
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
            const char* format = gst_sdp_media_get_format(media, f);
            unsigned pt = 0;
            if (!parse_payload_type(format, pt)) continue;
            const GstSDPAttribute* rtpmap = payload_attribute(media, "rtpmap", format);
            if (!rtpmap) continue;
            std::string_view codec = after_payload(rtpmap, format);
            // The codec name is compared up to its first '/', and the clock rate is checked by the
            // presence of "/90000" anywhere after it.
            if (video && ascii_equal_ignoring_case(codec.substr(0, codec.find('/')), "H264") &&
                codec.find("/90000") != codec.npos) {
                const GstSDPAttribute* fmtp = payload_attribute(media, "fmtp", format);
                // An H.264 format with no fmtp, or without packetization-mode=1, is passed over
                // and the next format in the m-line is tried.
                if (!fmtp || !has_parameter(after_payload(fmtp, format), "packetization-mode=1")) continue;
                out.video_payload = pt;
                out.video_fmtp = std::string(after_payload(fmtp, format));
                have_video = true;
                break;
            }
            if (audio && ascii_equal_ignoring_case(codec.substr(0, codec.find('/')), "opus") &&
                codec.find("/48000") != codec.npos) {
                out.audio_payload = pt;
                have_audio = true;
                break;
            }
        }
    }
    // Video is checked first, so an offer lacking both reports the video error.
    if (!have_video) return fail("Offer has no H.264 video format with packetization-mode=1");
    if (!have_audio) return fail("Offer has no Opus audio format");
    return out;
}

// For payload type 102, it looks for "a=rtpmap:102 " and "a=fmtp:102 " and writes "a=fmtp:102
// <offered fmtp>".
Result<std::string> with_video_fmtp(std::string_view answer_sdp, const OfferFormats& formats) {
    std::string pt = std::to_string(formats.video_payload);
    std::string fmtp_line = fmt::format("a=fmtp:{} {}", pt, formats.video_fmtp);
    std::string rtpmap_prefix = fmt::format("a=rtpmap:{} ", pt);
    std::string fmtp_prefix = fmt::format("a=fmtp:{} ", pt);
    std::vector<std::string_view> lines = sdp_lines(answer_sdp);
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    // The first video section that carries the payload type; its fmtp is replaced, or added
    // after the rtpmap when there is none.
    std::optional<std::size_t> rtpmap_at;
    std::optional<std::size_t> fmtp_at;
    bool in_video = false;
    // Once the rtpmap is found, the next "m=" ends the scan, so only the first video section that
    // carries the payload type is changed.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with("m=")) {
            if (rtpmap_at) break;
            in_video = lines[i].starts_with("m=video ");
        } else if (in_video && lines[i].starts_with(rtpmap_prefix)) {
            rtpmap_at = i;
        } else if (in_video && lines[i].starts_with(fmtp_prefix) && !fmtp_at) {
            fmtp_at = i;
        }
    }
    if (!rtpmap_at) return fail(fmt::format("Answer has no video format {}", pt));
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // An existing fmtp line is replaced in place. Otherwise the new line goes right after the
        // rtpmap, and every other line is copied unchanged.
        if (fmtp_at && i == *fmtp_at) {
            out += fmtp_line + "\r\n";
            continue;
        }
        out += lines[i];
        out += "\r\n";
        if (!fmtp_at && i == *rtpmap_at) out += fmtp_line + "\r\n";
    }
    return out;
}

Result<std::string> with_track_ids(std::string_view answer_sdp, const std::vector<TrackIdentity>& tracks) {
    std::vector<std::string_view> lines = sdp_lines(answer_sdp);
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Sections: [start, end) line ranges; the first is the session's own.
    std::vector<std::size_t> starts = {0};
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with("m=")) starts.push_back(i);
    starts.push_back(lines.size());
    // A section belongs to the first track, in the order of `tracks`, whose "a=ssrc:<ssrc> " line
    // appears in it. Sections that match no track are copied unchanged.
    auto track_of_section = [&](std::size_t begin, std::size_t end) -> const TrackIdentity* {
        for (const TrackIdentity& track : tracks) {
            std::string prefix = fmt::format("a=ssrc:{} ", track.ssrc);
            for (std::size_t i = begin; i < end; ++i)
                if (lines[i].starts_with(prefix)) return &track;
        }
        return nullptr;
    };
    // Stream ids without duplicates, in order of first use. Two tracks sharing stream "s" give
    // "a=msid-semantic:WMS s".
    std::vector<std::string> streams;
    for (const TrackIdentity& track : tracks)
        if (std::find(streams.begin(), streams.end(), track.stream_id) == streams.end())
            streams.push_back(track.stream_id);

    std::string out;
    std::vector<const TrackIdentity*> found;
    for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
        std::size_t begin = starts[s], end = starts[s + 1];
        // Any existing msid-semantic lines are dropped, and one new line is appended as the last
        // line of the session part.
        if (s == 0) {
            for (std::size_t i = begin; i < end; ++i) {
                if (lines[i].starts_with("a=msid-semantic:")) continue;
                out += lines[i];
                out += "\r\n";
            }
            std::string semantic = "a=msid-semantic:WMS";
            for (const auto& stream : streams) semantic += " " + stream;
            out += semantic + "\r\n";
            continue;
        }
        const TrackIdentity* track = track_of_section(begin, end);
        if (track) found.push_back(track);
        bool msid_written = false;
        for (std::size_t i = begin; i < end; ++i) {
            // In a track's section, the old "a=msid" lines are dropped, and the new one is written
            // just before its first "a=ssrc" line.
            if (track && lines[i].starts_with("a=msid:")) continue;
            if (track && !msid_written && lines[i].starts_with("a=ssrc:")) {
                out += fmt::format("a=msid:{} {}\r\n", track->stream_id, track->track_id);
                msid_written = true;
            }
            // The track's own SSRC and that of its retransmissions.
            if (auto at = lines[i].find(" msid:"); track && lines[i].starts_with("a=ssrc:") && at != lines[i].npos) {
                out += fmt::format("{} msid:{} {}\r\n", lines[i].substr(0, at), track->stream_id, track->track_id);
                continue;
            }
            out += lines[i];
            out += "\r\n";
        }
    }
    // Matched by address, so each entry of `tracks` needs a section of its own.
    for (const TrackIdentity& track : tracks)
        if (std::find(found.begin(), found.end(), &track) == found.end())
            return fail(fmt::format("Answer has no section for the track {}", track.track_id));
    return out;
}

}  // namespace tesvan::rtc
