from typing import final

__all__ = ['Embedder']

@final
class Embedder:
    def __new__(cls, model_id: str | None = ..., revision: str | None = ..., pool: str | None = ...) -> Embedder: ...
    def encode(self, text: str) -> list[float]: ...
