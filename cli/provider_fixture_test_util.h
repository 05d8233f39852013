// A table, a checked request and its provider over a CSV text, built the way the fit command
// builds them; for the tests of the provider and of what the host makes from it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "cli/csv_reader.h"
#include "cli/data_provider.h"
#include "cli/request.h"

namespace clustfit::cli {

struct ProviderFixture {
  CsvTable table;
  FitRequest request;
  std::unique_ptr<DataProvider> provider;

  ProviderFixture(const char* csv, RequestArgs args) {
    EXPECT_TRUE(parseCsvText(csv, "test.csv", CsvOptions{}, &table).ok());
    args.dataPath = "test.csv";
    const InputStatus built = buildRequest(table, args, /*threads=*/2, &request);
    EXPECT_TRUE(built.ok()) << built.message();
    const InputStatus created = DataProvider::create(table, request, &provider);
    EXPECT_TRUE(created.ok()) << created.message();
  }

  CfDataProvider* p() { return provider->provider(); }
  CfModelObject* model(const std::u16string& name) {
    return p()->getModel(p(), name.c_str(), static_cast<int64_t>(name.size()));
  }
};

}  // namespace clustfit::cli
