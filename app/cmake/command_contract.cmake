# The front end's typed command contract: a host tool writes web/src/contract.generated.ts
# from the command table. `update_command_contract` rewrites the file; the CTest test
# `command_contract_up_to_date` fails while the committed file differs from the table.
set(QM_CONTRACT_TS ${CMAKE_SOURCE_DIR}/web/src/contract.generated.ts)

add_executable(qm_command_contract ${CMAKE_CURRENT_SOURCE_DIR}/tools/command_contract_ts.cpp)
target_link_libraries(qm_command_contract PRIVATE quillmoth_app)

add_custom_target(update_command_contract
  COMMAND qm_command_contract --write ${QM_CONTRACT_TS}
  DEPENDS qm_command_contract
  COMMENT "Writing the front end's command contract"
  VERBATIM)

add_test(NAME command_contract_up_to_date COMMAND qm_command_contract --check ${QM_CONTRACT_TS})
