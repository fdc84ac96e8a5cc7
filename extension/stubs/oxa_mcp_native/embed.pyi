"""A BERT sentence embedder on the CPU: Embedder turns a text into a 384-value
L2-normalised vector, by default with BAAI/bge-small-en-v1.5 from the Hugging
Face model hub."""

from typing import final

__all__ = ['Embedder']

@final
class Embedder:
    def __new__(cls, model_id: str | None = ..., revision: str | None = ..., pool: str | None = ...) -> Embedder: ...
    def encode(self, text: str) -> list[float]: ...
