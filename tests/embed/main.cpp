// Links the database module through the including build.
#include "db/db.hpp"

#include <cstdio>

int main() {
    std::puts(zarv::db::format_task_id(7).c_str());
    return zarv::db::format_task_id(7) == "TASK-007" ? 0 : 1;
}
