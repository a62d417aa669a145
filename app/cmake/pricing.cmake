# The price service lives on the maker's service host (QUILLMOTH_SERVICE_ROOT).
target_compile_definitions(quillmoth_core PRIVATE
  QUILLMOTH_PRICE_SERVICE_ROOT="${QUILLMOTH_SERVICE_ROOT}")

