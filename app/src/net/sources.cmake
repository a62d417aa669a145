# Sources of app/src/net/, by the library or test program they join.
qm_add(CORE
  net/http_client.cpp
)
qm_add(CORE_TESTS
  net/http_client_test.cpp
)
