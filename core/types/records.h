#pragma once
// Every shared record, event and service record of the engine, with their JSON and debug forms.

#include "types/debug.h"
#include "types/document.h"
#include "types/events.h"
#include "types/job_handling_mode.h"
#include "types/job_status.h"
#include "types/json_error.h"
#include "types/oauth_callback.h"
#include "types/preferences.h"
#include "types/print_job.h"
#include "types/print_options.h"
#include "types/print_preset.h"
#include "types/printer.h"
#include "types/services.h"
