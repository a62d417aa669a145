# Sources of app/src/pricing/, by the library or test program they join.
qm_add(CORE
  pricing/catalog.cpp
  pricing/catalog_validate.cpp
  pricing/priced_usage.cpp
  pricing/pricing_fetch.cpp
  pricing/pricing_index.cpp
  pricing/pricing_state.cpp
)
qm_add(CORE_TESTS
  pricing/catalog_test.cpp
  pricing/priced_usage_test.cpp
  pricing/pricing_fetch_test.cpp
  pricing/pricing_index_test.cpp
  pricing/pricing_state_test.cpp
)
