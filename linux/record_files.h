// STAND-IN until the shared record loop ("Shared record loop" on main) is merged: its
// declaration as announced; removed at that merge.
#pragma once

enum class unpack_result { done, stopped, failed };

unpack_result unpack_records_into(int folder_fd, const char* folder_path, bool for_cache,
                                  bool (*stop_requested)());
