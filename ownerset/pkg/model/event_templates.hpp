#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <string>

#include "ownerset/pkg/model/error.hpp"
#include "ownerset/pkg/model/records.hpp"

namespace ownerset::model {

// The built-in event-template catalogue: event name to template, built once at
// start-up and never changed afterwards.
extern const std::map<std::string, EventTemplates> EventTemplateList;
// Guards EventTemplateList for checks that must see it whole.
extern std::mutex EventTemplateMutex;

// Fails with "duplicate event template ID %d found for events '%s' and '%s'"
// at the first id that two templates share (the name met first, then the
// current one).
std::expected<void, Error> CheckDuplicateEventTemplateIDs();
// The same check over any catalogue.
std::expected<void, Error> CheckDuplicateEventTemplateIDs(const std::map<std::string, EventTemplates>& list);

}  // namespace ownerset::model
