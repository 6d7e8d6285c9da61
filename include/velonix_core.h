// Velonix core: everything the program's logic offers, in one include.
// The core knows no Qt, Beast or Chromium header; the platform layers and the
// GUI implement the interfaces declared here.
#pragma once

#include "app/velonix_module.h"
#include "cache/http_file_name.h"
#include "harvest/string_list.h"
#include "harvest/trim_url_query.h"
#include "platform/browser.h"
#include "platform/critical_section.h"
#include "platform/error_sink.h"
#include "platform/internet.h"
#include "platform/memory_registry.h"
#include "platform/platform_error.h"
#include "platform/registry.h"
#include "platform/thread_annotations.h"
#include "platform/views.h"
#include "prefetch/dll_error.h"
#include "prefetch/html_refs.h"
#include "prefetch/slot_host.h"
#include "prefetch/thread_class.h"
#include "settings/live_settings.h"
#include "settings/registry_procedures.h"
#include "settings/setting_keys.h"
#include "url/url_helpers.h"
