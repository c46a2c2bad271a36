#pragma once
// Image history of applications: the few image references an application
// was created with or that its tenant registered for it; a redeploy may only
// switch to one of them.
#include <string>
#include <vector>

#include "internal/api/handler.h"
#include "internal/ctx/context.h"

namespace quorvel::api::apps {

// GET /v1/apps/{id}/images: the history, newest first.
async::Task<void> handleListAppImages(Server& s, Response& w, Request& r);
// POST /v1/apps/{id}/images: adds one image; the registry tag of every image
// the trim evicts is deleted before the answer.
async::Task<void> handleAddAppImage(Server& s, Response& w, Request& r);

// Entries kept per application.
inline constexpr int kAppImageHistoryMax = 3;

// Records image in the history of the application and trims the history to
// kAppImageHistoryMax entries: the application's current image (the image
// column of its row) always stays; of the other entries the newest stay. An
// image already in the history keeps its place and time. Completes with the
// image the trim removed ("" when none; the oldest when a trim after an
// earlier failure removed several). Throws the database error of either
// step; the two are separate statements, so after a failed trim the new
// entry stays.
async::Task<std::string> addAppImage(Server& s, ctx::Ctx c, std::string image, std::string appID);
// The same, completing with every image the trim removed, oldest first.
async::Task<std::vector<std::string>> addAppImageEvicting(Server& s, ctx::Ctx c, std::string image, std::string appID);

}  // namespace quorvel::api::apps
