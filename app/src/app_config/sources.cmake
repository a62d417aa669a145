# Sources of app/src/app_config/, by the library or test program they join.
qm_add(APP
  app_config/app_description.cpp
  app_config/capabilities.cpp
  app_config/embedded_assets.cpp
  app_config/glob.cpp
  app_config/permission_catalogue.cpp
)
qm_add(APP_TESTS
  app_config/app_description_test.cpp
  app_config/capabilities_test.cpp
  app_config/permission_catalogue_test.cpp
)
