from typing import Any, Iterator, final

import oxa_mcp.errors

__all__ = ['Embedder']

@final
class Embedder:
    def __new__(cls, model_id=..., revision=..., pool=...) -> Embedder: ...
    def encode(self, text) -> Any: ...
