// The other process of the concurrent-open test: opens FOLDER/db-0.db to FOLDER/db-{COUNT-1}.db
// through the session store, in order, and writes one marker into each. A second copy started at
// the same time races it on every new file. Exits 0 when every open and write succeeded, else
// prints the error and exits 1.
//
//   kelvane_session_store_open_child FOLDER COUNT NAME
#include <cstdio>
#include <string>

#include "app/session_store/database.h"
#include "app/session_store/rows.h"

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  const std::filesystem::path folder = argv[1];
  const int count = std::stoi(argv[2]);
  const std::string name = argv[3];
  for (int i = 0; i < count; ++i) {
    const auto path = folder / ("db-" + std::to_string(i) + ".db");
    auto db = kelvane::session_store::open(path);
    if (!db) {
      std::fprintf(stderr, "open %s: %s\n", path.c_str(), db.error().message.c_str());
      return 1;
    }
    auto written = kelvane::session_store::meta_set(*db, name, "done");
    if (!written) {
      std::fprintf(stderr, "write %s: %s\n", path.c_str(), written.error().message.c_str());
      return 1;
    }
  }
  return 0;
}
