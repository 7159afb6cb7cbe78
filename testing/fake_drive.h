// A stand-in for the drive and document-box service, served over loopback, with a second
// host for the download URLs its answers hand out.
//
// API host routes (every request must carry "Authorization: Bearer <key>": anything else
// gets 401):
//   GET  /api/v1/boxes?limit=N                 {"boxes": [...]}
//   GET  /api/v1/boxes/{id}                    the box, or 404
//   GET  /api/v1/boxes/{id}/content            {"id", "blocks": [...]}
//   POST /api/v1/boxes                         {"name"} -> 201 and the new box
//   PUT  /api/v1/boxes/{id}/content            {"markdown", "afterBlockId"} or {"blockId", "text"}
//   GET  /api/v1/search?q=&limit=              {"results": [...]}
//   GET  /api/v1/files?q=&parent_id=&type=&limit=   {"files": [...]}: children of parent_id
//                                              (the root without one; with q and no parent
//                                              every file), names containing q, ignoring case
//   GET  /api/v1/files/recent?limit=N          {"items": [...]} newest first
//   GET  /api/v1/files/{id}/text               the file's text, 404 unknown, 501 no text
//   GET  /api/v1/files/{id}/download           {"download_url": <files host>/blobs/{id}}
//   GET  /api/v1/drive/download?id=            the file's bytes
// Files host: GET /blobs/{id} the file's bytes (no credential needed).
//
// A script replaces the answer for one method and path (with its query when the script
// names one, else for any query). Every request to either host is recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tavrune::testing {

struct DriveRequest {
  std::string host;  // "api" or "files"
  std::string method;
  std::string target;  // path with its query, as sent
  std::string path;    // decoded path without the query
  std::map<std::string, std::string> headers;
  std::string body;
  int status = 0;
};

struct DriveFile {
  std::string id;
  std::string name;
  std::string parent_id;  // "" for the root
  bool is_directory = false;
  std::string modified_at;
  std::string content;
  std::optional<std::string> text;  // none: no text extraction (501)
};

struct DriveScript {
  DriveScript(int status_ = 200, std::string body_ = "", std::string content_type_ = "application/json",
              std::string location_ = "", std::chrono::milliseconds delay_ = std::chrono::milliseconds(0))
      : status(status_), body(std::move(body_)), content_type(std::move(content_type_)),
        location(std::move(location_)), delay(delay_) {}
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;
  std::chrono::milliseconds delay{0};
};

class FakeDrive {
 public:
  explicit FakeDrive(std::string key = "sbk_test_key");
  ~FakeDrive();
  FakeDrive(const FakeDrive&) = delete;
  FakeDrive& operator=(const FakeDrive&) = delete;

  // Both hosts on 127.0.0.1 at free ports.
  core::Status Start();
  void Stop();

  std::string url() const;        // the API host, "http://127.0.0.1:PORT"
  std::string files_url() const;  // the download host
  const std::string& key() const;

  void AddFile(DriveFile file);
  void AddBox(const std::string& id, const std::string& name);
  // method + " " + path, optionally with "?query": that exact target, else that path.
  void Script(const std::string& method, const std::string& target, DriveScript reply);
  // Download URLs point here instead of the files host.
  void SetDownloadURL(const std::string& id, const std::string& url);

  std::vector<DriveRequest> Requests() const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrune::testing
