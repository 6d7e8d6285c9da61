// Reading the browser's JSON answers into windows, frames and links.
//
// Pure functions: the reader thread gathers the answers (the target list,
// each target's frame tree, the document reads, the order of cross-site
// frames) and these turn them into the snapshot the core walks. They never
// touch the network, so every rule about what a page may hand us is here:
// ordering, frame depth and count, link count and length, title length,
// window count. A malformed answer is an error for what it describes (the
// list, a window, a frame), never a crash.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/browsers/browser_snapshot.h"

namespace velonix::devtools {

// The snapshot's data and the caps, the same in both layers.
using browsers::DocumentData;
using browsers::DocumentTree;
using browsers::kMaxFrameDepth;
using browsers::kMaxFrames;
using browsers::kMaxLinkLength;
using browsers::kMaxLinks;
using browsers::kMaxTitle;
using browsers::kMaxWindows;
using browsers::WindowData;

// One "page" entry of /json/list.
struct ListedPage {
  std::string id, url, title;
};

// The page entries of a /json/list body, in the browser's order: safe ids
// only, each once, titles cut to kMaxTitle (an empty one is the address), at
// most kMaxWindows. Throws PlatformError when the body is not a JSON array.
std::vector<ListedPage> ParseTargetList(std::string_view body);

// The page a targetInfo of the Target domain's events describes, by the same
// rules; nothing when it is no page or its id is not safe.
std::optional<ListedPage> ParseTargetInfo(const nlohmann::json& info);

// One frame of a Page.getFrameTree answer, within the caps.
struct FrameNode {
  std::string id;
  std::string loader;  // changes with every document the frame loads
  std::vector<FrameNode> children;
};

// The frame tree of a Page.getFrameTree result ({"frameTree": ...}) whose
// root sits at `root_depth`: at most `remaining` frames (counted down),
// nothing below kMaxFrameDepth, frames without an id left out. Throws
// PlatformError when there is no root frame.
FrameNode ParseFrameTree(const nlohmann::json& result, int root_depth, std::size_t& remaining);

// The frames of a tree within the depth cap, parents before children, each
// with its depth.
std::vector<std::pair<const FrameNode*, int>> FramesInOrder(const FrameNode& root, int root_depth);

// A Runtime.evaluate result of the document read: the document, or null with
// `error` set. An answer that the links are the same as `previous` had them
// ("same" with its fingerprint) is `previous` under the address and state
// answered.
std::shared_ptr<const DocumentData> ParseDocumentRead(
    const std::optional<nlohmann::json>& result, const std::string& call_error, std::string& error,
    const std::shared_ptr<const DocumentData>& previous = nullptr);

// How one frame's document was had this round.
struct FrameAnswer {
  std::optional<nlohmann::json> evaluated;       // Runtime.evaluate's result
  std::string error;                             // when the read failed
  std::shared_ptr<const DocumentData> cached;    // read before and still good
  std::shared_ptr<const DocumentData> previous;  // what a "same" answer means
};

// Everything one target (a page, or a cross-site frame with its own process)
// answered in a round.
struct TargetAnswers {
  nlohmann::json frame_tree;                  // Page.getFrameTree's result
  std::map<std::string, FrameAnswer> frames;  // by frame id
  // Frames whose content runs in a target of its own.
  struct Remote {
    std::string frame_id;  // also the target id
    std::string parent_frame;
    std::shared_ptr<const TargetAnswers> answers;  // null: not read (see error)
    std::string error;
  };
  std::vector<Remote> remote;
  // For a frame with cross-site children: its children's frame ids in the
  // document order of their owner elements, or absent when that order could
  // not be found out (the frames are then an error).
  std::map<std::string, std::vector<std::string>> child_order;
};

// The document tree of one target whose root sits at `root_depth`, at most
// `budget` frames below it (counted down). Documents parsed from evaluate
// results go into `parsed` by frame id when given. Throws PlatformError when
// the root document cannot be had.
std::shared_ptr<const DocumentTree> BuildDocumentTree(
    const TargetAnswers& answers, int root_depth, std::size_t& budget,
    std::map<std::string, std::shared_ptr<const DocumentData>>* parsed = nullptr);

// What was read of one page this round.
struct PageRead {
  std::shared_ptr<const TargetAnswers> answers;  // null: not read (see error)
  std::string error;
};

// The windows in the order given: a page that is no web page, or whose read
// failed, is a window with an error; the others carry their document tree.
// Documents parsed from evaluate results go into `parsed` when given.
std::vector<std::shared_ptr<const WindowData>> BuildWindows(
    const std::vector<ListedPage>& pages, const std::map<std::string, PageRead>& reads,
    std::map<std::string, std::shared_ptr<const DocumentData>>* parsed = nullptr);

}  // namespace velonix::devtools
