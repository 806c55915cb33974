/*
 * Turns channel records and node messages into byte strings for Redis and back. Encoding visits
 * the message variant with one Encoder, which puts a kind letter before channel messages and none
 * before reports. Decoding checks the field count and the required fields before it builds a
 * value, so malformed input gives nothing instead of a partly filled message. Decoded values own
 * copies of their bytes, since the decoded fields are only views into the input.
 */
#include "cluster/messages.h"

#include <memory>
#include <vector>

#include "cluster/fields.h"

namespace cluster {

namespace {

Field field(const std::optional<std::string>& v) {
    // The result is a view into `v`, so `v` must outlive the encoding.
    return v ? Field(*v) : std::nullopt;
}

std::optional<std::string> text(Field f) {
    return f ? std::optional<std::string>(std::string(*f)) : std::nullopt;
}

struct Encoder {
    std::string operator()(const Publish& m) const {
        // A null text is written as absent, which stays distinct from an empty one: "-" against
        // "0:".
        return "P" + EncodeFields({m.id, m.reply, m.text ? Field(*m.text) : std::nullopt});
    }
    std::string operator()(const ByReference& m) const {
        return "L" + EncodeFields({m.id, m.reply, m.key});
    }
    std::string operator()(const Close& m) const {
        // The absent third field gives a close the same three-field shape as the other two: id "7"
        // and topic "r" become "C1:71:r-".
        return "C" + EncodeFields({m.id, m.reply, std::nullopt});
    }
    std::string operator()(const Edit& m) const { return "E" + EncodeRecord(m.record); }
    std::string operator()(const Beat& m) const { return EncodeFields({std::to_string(m.seq)}); }
    std::string operator()(const Report& m) const { return EncodeFields({m.id, m.instance}); }
};

}  // namespace

std::string EncodeRecord(const models::ChannelView& view) {
    return EncodeFields({view.PublisherToken, view.SubscriberToken,
                         field(view.SubscriberMessageHookUrl), field(view.Tag)});
}

std::optional<models::ChannelView> DecodeRecord(std::string_view in) {
    auto f = DecodeFields(in);
    if (!f || f->size() != 4 || !(*f)[0] || !(*f)[1]) {
        return std::nullopt;
    }
    models::ChannelView view;
    view.PublisherToken = std::string(*(*f)[0]);
    view.SubscriberToken = std::string(*(*f)[1]);
    view.SubscriberMessageHookUrl = text((*f)[2]);
    view.Tag = text((*f)[3]);
    return view;
}

std::string Encode(const ChannelMessage& message) {
    return std::visit(Encoder{}, message);
}

std::optional<ChannelMessage> DecodeChannelMessage(std::string_view in) {
    if (in.empty()) {
        return std::nullopt;
    }
    const char kind = in.front();
    in.remove_prefix(1);
    // Taken before the three-field check below, because an edit carries a four-field record.
    if (kind == 'E') {
        auto record = DecodeRecord(in);
        if (!record) {
            return std::nullopt;
        }
        return Edit{std::move(*record)};
    }
    auto f = DecodeFields(in);
    if (!f || f->size() != 3 || !(*f)[0] || !(*f)[1]) {
        return std::nullopt;
    }
    std::string id((*(*f)[0]));
    std::string reply((*(*f)[1]));
    switch (kind) {
        case 'P':
            // An absent text becomes a null pointer, while an empty one becomes a pointer to an
            // empty string.
            return Publish{std::move(id), std::move(reply),
                           (*f)[2] ? std::make_shared<const std::string>(*(*f)[2]) : nullptr};
        case 'L':
            if (!(*f)[2]) {
                return std::nullopt;
            }
            return ByReference{std::move(id), std::move(reply), std::string(*(*f)[2])};
        case 'C':
            return Close{std::move(id), std::move(reply)};
        default:
            return std::nullopt;
    }
}

std::string Encode(const ReportMessage& message) {
    return std::visit(Encoder{}, message);
}

std::optional<ReportMessage> DecodeReportMessage(std::string_view in) {
    auto f = DecodeFields(in);
    // With no kind letter, the field count alone tells a beat from a report.
    if (f && f->size() == 1 && (*f)[0]) {
        return Beat{static_cast<std::uint64_t>(ToInt(*(*f)[0]))};
    }
    if (f && f->size() == 2 && (*f)[0] && (*f)[1]) {
        return Report{std::string(*(*f)[0]), std::string(*(*f)[1])};
    }
    return std::nullopt;
}

std::int64_t ToInt(std::string_view in) {
    std::int64_t v = 0;
    for (char c : in) {
        if (c < '0' || c > '9') {
            // `in` is still the whole text here, so a minus counts only at the front: "-12" gives
            // -12, "12-3" gives 12, and "x" gives 0.
            return in.starts_with('-') ? -ToInt(in.substr(1)) : v;
        }
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace cluster
