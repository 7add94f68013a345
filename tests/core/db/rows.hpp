// Reading a query's rows in the index tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"

namespace bramblekey::db::rows {

// The first column of every row.
inline std::vector<std::string> strings(Db& db, std::string_view sql) {
  std::vector<std::string> out;
  Statement st = db.prepare(sql);
  while (st.step())
    out.push_back(st.text(0));
  return out;
}

// The first column of the first row, which the query must have.
inline std::int64_t integer(Db& db, std::string_view sql) {
  Statement st = db.prepare(sql);
  EXPECT_TRUE(st.step()) << sql;
  return st.int64(0);
}

}  // namespace bramblekey::db::rows
